// The installer's pure pieces: the env file's merge, the download folder, the arguments and the
// quoting of the install folder in the files that name it.
#include "installer/machine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "installer/installer.h"

namespace vantrel::installer {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(MergeShareHomeTest, CasesByteForByte) {
  struct Case {
    const char* text;
    const char* want;
    Merged::Outcome outcome;
  } cases[] = {
      // The home itself moves to the download folder; CR LF lines and comments stay as they are.
      {"# x\r\nVANTREL_SHARE_HOME=/home/a\r\nB=2\r\n",
       "# x\r\nVANTREL_SHARE_HOME=/home/a/Downloads\nB=2\r\n", Merged::kMoved},
      // Quoted, with a trailing slash, with blanks around the key: still the home.
      {" VANTREL_SHARE_HOME = \"/home/a/\"\n", "VANTREL_SHARE_HOME=/home/a/Downloads\n",
       Merged::kMoved},
      {"VANTREL_SHARE_HOME=/srv\n", "VANTREL_SHARE_HOME=/srv\n", Merged::kChosen},
      // Paths are case-sensitive here: another case is another folder.
      {"VANTREL_SHARE_HOME=/HOME/A\n", "VANTREL_SHARE_HOME=/HOME/A\n", Merged::kChosen},
      // The last such line decides.
      {"VANTREL_SHARE_HOME=/srv\nVANTREL_SHARE_HOME=/home/a\n",
       "VANTREL_SHARE_HOME=/srv\nVANTREL_SHARE_HOME=/home/a/Downloads\n", Merged::kMoved},
      // A commented key or a longer key is not the key.
      {"#VANTREL_SHARE_HOME=/home/a\nVANTREL_SHARE_HOME_X=1\n",
       "#VANTREL_SHARE_HOME=/home/a\nVANTREL_SHARE_HOME_X=1\n\n"
       "# Added by the installer: the folder this machine offers.\n"
       "VANTREL_SHARE_HOME=/home/a/Downloads\n",
       Merged::kAdded},
      {"",
       "\n# Added by the installer: the folder this machine offers.\n"
       "VANTREL_SHARE_HOME=/home/a/Downloads\n",
       Merged::kAdded},
      {"A=1",
       "A=1\n\n# Added by the installer: the folder this machine offers.\n"
       "VANTREL_SHARE_HOME=/home/a/Downloads\n",
       Merged::kAdded},
  };
  for (const Case& c : cases) {
    const Merged m = MergeShareHome(c.text, "/home/a", "/home/a/Downloads");
    EXPECT_EQ(m.text, c.want) << c.text;
    EXPECT_EQ(m.outcome, c.outcome) << c.text;
  }
}

TEST(DownloadDirTest, OnlyHomeIsExpanded) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  } cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/a/Downloads"},
      {"# c\nXDG_DOWNLOAD_DIR=\"$HOME/다운로드\"\n", "/home/a/다운로드"},
      {"XDG_DOWNLOAD_DIR=\"/data/dl\"\n", "/data/dl"},
      {"XDG_DOWNLOAD_DIR=\"$XDG_DATA_HOME/dl\"\n", ""},
      {"XDG_DOWNLOAD_DIR=\"$HOME/$OTHER\"\n", ""},
      {"XDG_DOWNLOAD_DIR=relative\n", ""},
      {std::string_view("XDG_DOWNLOAD_DIR=\"$HOME/dl\0x\"\n", 30), ""},
      {"XDG_DOWNLOAD_DIR=\"/data/a\rb\"\n", ""},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(DownloadDir(c.text, "/home/a"), c.want) << c.text;
}

TEST(ParseArgsTest, SwitchesAndTheFolder) {
  Args a = ParseArgs({"/S", "/front", "/D=/opt/My", "Apps/Vantrel"});
  EXPECT_TRUE(a.silent);
  EXPECT_TRUE(a.front);
  EXPECT_EQ(a.dir, "/opt/My Apps/Vantrel");
  // /D= ends the line: what follows is the folder, not a switch.
  a = ParseArgs({"/D=/x", "/S"});
  EXPECT_FALSE(a.silent);
  EXPECT_EQ(a.dir, "/x /S");
  a = ParseArgs({"/s", "-S", "--purge"});
  EXPECT_FALSE(a.silent);
  EXPECT_FALSE(a.front);
  EXPECT_TRUE(a.purge);
}

// The folder in the unit's command line and the entries' Exec lines, whatever it holds.
TEST(WrittenFilesTest, FolderIsQuotedForEachFormat) {
  EXPECT_THAT(UnitText("/opt/vantrel/bin"),
              HasSubstr("\nExecStart=/opt/vantrel/bin/vantrel --tun vantrel0\n"));
  EXPECT_THAT(UnitText("/opt/a b/100%$x"),
              HasSubstr("\nExecStart=\"/opt/a b/100%%$$x/vantrel\" --tun vantrel0\n"));
  EXPECT_THAT(AppEntry("/opt/a b/100%$x"),
              HasSubstr("\nExec=\"/opt/a b/100%%\\$x/vantrel\" open\n"));
  EXPECT_THAT(TrayEntry("/opt/vantrel/bin"),
              HasSubstr("\nExec=\"/opt/vantrel/bin/vantrel\" tray\n"));
}

TEST(OpenFolderTest, MakesTheWayAndRefusesLinks) {
  char tmpl[] = "/tmp/vantrel-openfolder-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string base = tmpl;
  base::Result<base::Fd> dir = OpenFolder(base + "/a/b/c", 0750, Owner{getuid(), getgid(), 0710});
  ASSERT_TRUE(dir) << dir.error().Message();
  struct stat st {};
  ASSERT_EQ(stat((base + "/a/b/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0710u);
  ASSERT_EQ(stat((base + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_TRUE(OwnerOf(dir->get()));
  EXPECT_EQ(OwnerOf(dir->get())->mode, 0710u);

  fs::create_directory_symlink(base + "/a", base + "/link");
  for (const std::string& p : {base + "/link/b", base + "/link", base + "/a/../a"}) {
    EXPECT_FALSE(OpenFolder(p)) << p;
    EXPECT_FALSE(OpenExistingFolder(p)) << p;
  }
  EXPECT_FALSE(OpenExistingFolder(base + "/missing"));
  EXPECT_FALSE(fs::exists(base + "/missing"));

  // A file replaced through its folder never follows a link of that name.
  ASSERT_EQ(symlink((base + "/target").c_str(), (base + "/a/f").c_str()), 0);
  base::Result<base::Fd> a = OpenFolder(base + "/a");
  ASSERT_TRUE(a);
  ASSERT_FALSE(WriteFileAt(a->get(), "f", "data", Owner{getuid(), getgid(), 0600}));
  EXPECT_FALSE(fs::exists(base + "/target"));
  EXPECT_FALSE(fs::is_symlink(base + "/a/f"));
  EXPECT_FALSE(OpenPlainAt(a->get(), "f", getuid() + 1));
  ASSERT_TRUE(ReadPlainAt(a->get(), "f"));
  EXPECT_EQ(*ReadPlainAt(a->get(), "f"), "data");
  ASSERT_EQ(symlink((base + "/a/f").c_str(), (base + "/a/g").c_str()), 0);
  EXPECT_FALSE(ReadPlainAt(a->get(), "g"));
  fs::remove_all(base);
}

}  // namespace
}  // namespace vantrel::installer
