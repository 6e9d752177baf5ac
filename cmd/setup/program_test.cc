// The setup file as people and the daemon's update run it: the program packed with a stand-in
// installer (a shell script that records its arguments and folder and ends with the code it is
// told), run with "/S" for every exit code; a cut, an altered and a bare setup file refused
// before anything is unpacked; the unpacked folder's name, modes and removal; and the
// arguments that do not select silent mode.
#include "cmd/setup/program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/proc/proc.h"
#include "cmd/setup/payload.h"

namespace vantrel::setup {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SetupFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel_setup_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    fs::create_directory(Tmp());
    fs::permissions(Tmp(), fs::perms::owner_all);
    // The stand-in installer: its arguments one a line, the folder it runs from and what lies
    // beside it, then the exit code in STANDIN_CODE.
    const std::string script = tmp_ + "/installer.sh";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << tmp_
                          << "/args\n"
                          << "dirname \"$0\" > " << tmp_ << "/folder\n"
                          << "ls -l \"$(dirname \"$0\")\" > " << tmp_ << "/listing\n"
                          << "exit ${STANDIN_CODE:-0}\n";
    fs::permissions(script, fs::perms::owner_all);
    std::ofstream(tmp_ + "/note.txt") << "beside the installer\n";
    ASSERT_EQ(Pack(tmp_ + "/installer.sh", tmp_ + "/note.txt", Packed()), 0);
  }
  void TearDown() override { fs::remove_all(tmp_); }

  std::string Tmp() const { return tmp_ + "/tmp"; }
  std::string Packed() const { return tmp_ + "/setup"; }
  int Pack(const std::string& installer, const std::string& extra, const std::string& out) {
    base::proc::Options o;
    o.argv = {SETUP_PACK_BIN, "--out", out, SETUP_BIN, installer, extra};
    const base::proc::Outcome r = base::proc::Run(base::Background(), o);
    EXPECT_EQ(r.stderr_data, "");
    return r.status.code;
  }
  base::proc::Outcome RunSetup(const std::string& file, std::vector<std::string> args,
                               int code = 0) {
    base::proc::Options o;
    o.argv = {file};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TMPDIR=" + Tmp(),
                                     "STANDIN_CODE=" + std::to_string(code)};
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) o.env->push_back(std::string(keep) + "=" + v);
    }
    return base::proc::Run(base::Background(), o);
  }
  std::string tmp_;
};

TEST_F(SetupFileTest, SilentModeRunsTheInstallerWithTheArgumentsAndReturnsItsCode) {
  for (int code : {0, 1, 2, 3}) {
    SCOPED_TRACE(code);
    const base::proc::Outcome r = RunSetup(Packed(), {"/S"}, code);
    EXPECT_EQ(r.status.code, code) << r.stderr_data;
    EXPECT_EQ(r.stderr_data, "");
    EXPECT_EQ(Slurp(tmp_ + "/args"), "/S\n");
    // A folder of its own under TMPDIR, the installer and the file packed beside it in it,
    // and nothing left once the installer ended.
    const std::string folder = Slurp(tmp_ + "/folder");
    EXPECT_THAT(folder, MatchesRegex(Tmp() + "/vantrel-setup-[0-9a-f]{16}\n"));
    EXPECT_THAT(Slurp(tmp_ + "/listing"),
                MatchesRegex("(.|\n)*-rwx------ (.|\n)* installer\n(.|\n)*"));
    EXPECT_THAT(Slurp(tmp_ + "/listing"),
                MatchesRegex("(.|\n)*-rw------- (.|\n)* note.txt\n(.|\n)*"));
    EXPECT_TRUE(fs::is_empty(Tmp()));
  }
  // Every other argument reaches the installer as given, a folder with blanks among them.
  const base::proc::Outcome r = RunSetup(Packed(), {"/D=/srv/my apps", "/S", "/FRONT"}, 0);
  EXPECT_EQ(r.status.code, 0) << r.stderr_data;
  EXPECT_EQ(Slurp(tmp_ + "/args"), "/D=/srv/my apps\n/S\n/FRONT\n");
}

TEST_F(SetupFileTest, OnlyAnExactSlashSSelectsSilentMode) {
  EXPECT_TRUE(Silent({"/S"}));
  EXPECT_TRUE(Silent({"/D=x", "/S"}));
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"/s"}, {"-S"}, {"/S/D=x"}, {"/SILENT"}, {" /S"}}) {
    EXPECT_FALSE(Silent(args)) << ::testing::PrintToString(args);
  }
  // Without a display the window cannot be shown: 1 and the reason, and no installer ran.
  const base::proc::Outcome r = RunSetup(Packed(), {"/s"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_THAT(r.stderr_data, HasSubstr("Vantrel 2.4.5: "));
  EXPECT_FALSE(fs::exists(tmp_ + "/args"));
}

TEST_F(SetupFileTest, CutAlteredAndBareSetupFilesAreRefusedBeforeUnpacking) {
  const std::string bytes = Slurp(Packed());
  const std::string installer = Slurp(tmp_ + "/installer.sh");
  const size_t at = bytes.find(installer);
  ASSERT_NE(at, std::string::npos);
  struct Case {
    std::string name, content, says;
  };
  std::string altered = bytes;
  altered[at + 12] ^= 0x20;
  std::string longer = bytes;
  longer.insert(at, "x");
  const Case cases[] = {
      {"cut at the end", bytes.substr(0, bytes.size() - 10), "damaged"},
      {"cut in the payload", bytes.substr(0, at + 5), "damaged"},
      {"altered", altered, "SHA-256"},
      {"a byte more", longer, "the trailer names"},
      {"bare", Slurp(SETUP_BIN), "this build carries no installer (installer) - setup-pack"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = tmp_ + "/bad";
    fs::remove(file);
    std::ofstream(file, std::ios::binary) << c.content;
    fs::permissions(file, fs::perms::owner_all);
    const base::proc::Outcome r = RunSetup(file, {"/S"});
    EXPECT_EQ(r.status.code, 1);
    EXPECT_THAT(r.stderr_data, HasSubstr(c.says));
    EXPECT_EQ(std::count(r.stderr_data.begin(), r.stderr_data.end(), '\n'), 1) << r.stderr_data;
    EXPECT_TRUE(fs::is_empty(Tmp()));
    EXPECT_FALSE(fs::exists(tmp_ + "/args"));
  }
}

TEST_F(SetupFileTest, EachUnpackIsAFolderOfItsOwnInAFolderOthersCannotRenameIn) {
  base::Result<Unpacked> a = Extract(Packed(), Tmp());
  base::Result<Unpacked> b = Extract(Packed(), Tmp());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->folder(), b->folder());
  struct stat st {};
  ASSERT_EQ(stat(a->folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(Slurp(a->installer()), Slurp(tmp_ + "/installer.sh"));
  const std::string folder = a->folder();
  a->Clean();
  EXPECT_FALSE(fs::exists(folder));
  b = base::Result<Unpacked>(Unpacked());  // the move cleans the one it replaces
  EXPECT_TRUE(fs::is_empty(Tmp()));
  // A parent anybody may write, without the sticky bit, is refused; with it, taken.
  const std::string open = tmp_ + "/open";
  fs::create_directory(open);
  chmod(open.c_str(), 0777);
  base::Result<Unpacked> refused = Extract(Packed(), open);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("writable by others and not sticky"));
  chmod(open.c_str(), 01777);
  EXPECT_TRUE(Extract(Packed(), open));
  EXPECT_TRUE(fs::is_empty(open));
}

TEST(PackTest, RefusesWhatWouldMakeABadSetupFile) {
  char tmpl[] = "/tmp/vantrel_pack_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/a") << "a";
  EXPECT_FALSE(Pack(SETUP_BIN, {{"installer", dir + "/a"}}, dir + "/ok"));
  const std::pair<std::vector<PackFile>, std::string> cases[] = {
      {{}, "the first file packed must be named"},
      {{{"other", dir + "/a"}}, "the first file packed must be named"},
      {{{"installer", dir + "/a"}, {"../x", dir + "/a"}}, "is not a plain file name"},
      {{{"installer", dir + "/a"}, {"installer", dir + "/a"}}, "is packed twice"},
      {{{"installer", dir + "/missing"}}, "missing"},
  };
  for (const auto& [files, says] : cases) {
    const base::Error err = Pack(SETUP_BIN, files, dir + "/out");
    EXPECT_THAT(err.Message(), HasSubstr(says));
  }
  // A setup file is no stub.
  EXPECT_THAT(Pack(dir + "/ok", {{"installer", dir + "/a"}}, dir + "/out").Message(),
              HasSubstr("already carries a payload"));
  for (std::string_view name : {"installer", "vantrel-gui", "a.desktop"})
    EXPECT_TRUE(ValidName(name));
  for (std::string_view name : {"", ".", "..", "a/b", "/a"}) EXPECT_FALSE(ValidName(name));
  fs::remove_all(dir);
}

TEST(InstallRecordTest, OnlyARecordWithAFolderCountsAsInstalled) {
  char tmpl[] = "/tmp/vantrel_record_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/install.json";
  EXPECT_EQ(InstalledHere(path).version, "");
  const std::pair<std::string, Installed> cases[] = {
      {R"({"DisplayVersion":"2.4.0","InstallLocation":"/opt/vantrel","Flavor":"c"})",
       {"2.4.0", "/opt/vantrel"}},
      {R"({"DisplayVersion":"2.4.0","InstallLocation":""})", {"", ""}},
      {R"({"DisplayVersion":"2.4.0"})", {"", ""}},
      {R"({"InstallLocation":"/opt/v"})", {"", "/opt/v"}},
      {"not json", {"", ""}},
  };
  for (const auto& [text, want] : cases) {
    std::ofstream(path, std::ios::trunc) << text;
    const Installed got = InstalledHere(path);
    EXPECT_EQ(got.version, want.version) << text;
    EXPECT_EQ(got.folder, want.folder) << text;
  }
  fs::remove_all(tmpl);
}

TEST(ExecWordsTest, Table) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"/opt/vantrel/bin/vantrel tray", {"/opt/vantrel/bin/vantrel", "tray"}},
      {"vantrel-gui %U", {"vantrel-gui"}},
      {"\"/opt/my apps/vantrel\" open  --x=100%%", {"/opt/my apps/vantrel", "open", "--x=100%"}},
      {"a \"b \\\"c\\\"\"", {"a", "b \"c\""}},
      {"", {}},
  };
  for (const auto& [exec, want] : cases) EXPECT_EQ(ExecWords(exec), want) << exec;
}

}  // namespace
}  // namespace vantrel::setup
