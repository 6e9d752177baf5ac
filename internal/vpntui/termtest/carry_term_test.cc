// What the panes do to real files, as a person does it on a pseudo-terminal: vantrel vpn and
// vantrel file against the fake daemon, whose doors "files" lead "nas" and "pi" to two real
// vantrel-files on temp folders; this machine's home is a third. The files on disk are checked
// afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "internal/filesrpc/files_server_testing.h"
#include "internal/vpntui/termtest/terms.h"
#include "tests/fakedaemon/fixture.h"
#include "tests/termharness/termharness.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using termharness::Term;
using termtest::Dir;
using ::testing::HasSubstr;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Every entry below a folder, relative, folders with a trailing "/", with the file bytes.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = Slurp(e.path());
    }
  }
  return out;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

size_t Count(const std::string& screen, const std::string& text) {
  size_t n = 0;
  for (size_t at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1)) ++n;
  return n;
}

// The program with two far devices on real file servers.
struct World {
  std::string root, home, nas, pi, data;
  std::unique_ptr<filesrpc::testing::FilesServer> nas_files, pi_files;
  std::unique_ptr<fakedaemon::Fixture> daemon;
  std::unique_ptr<Term> term;

  explicit World(const std::string& name) {
    root = "/tmp/vantrel-vpncarry-" + name;
    home = root + "/home";
    nas = root + "/nas";
    pi = root + "/pi";
    data = root + "/data";
    fs::remove_all(root);
    for (const std::string& d : {home, nas, pi, data}) Dir(d);
  }
  ::testing::AssertionResult Start(const std::string& command) {
    for (const std::string& cfg : {root + "/cfg-nas", root + "/cfg-pi"}) {
      fs::create_directories(cfg);
      fs::permissions(cfg, fs::perms::owner_all);
    }
    nas_files = std::make_unique<filesrpc::testing::FilesServer>(root + "/cfg-nas", nas);
    pi_files = std::make_unique<filesrpc::testing::FilesServer>(root + "/cfg-pi", pi);
    fakedaemon::Options o;
    o.doors["dev-nas/files"] = nas_files->socket();
    o.doors["dev-pi/files"] = pi_files->socket();
    daemon = std::make_unique<fakedaemon::Fixture>(termtest::Account(), o);
    if (daemon->err) return ::testing::AssertionFailure() << daemon->err.Message();
    auto started = Term::Start({.program = VANTREL_BIN,
                                .args = {command, "--config", daemon->dir},
                                .cols = 120,
                                .rows = 30,
                                .env = {"HOME=" + home, "XDG_DATA_HOME=" + data},
                                .dir = {}});
    if (!started) return ::testing::AssertionFailure() << started.error().Message();
    term = std::move(*started);
    return ::testing::AssertionSuccess();
  }
  ~World() {
    term.reset();
    daemon.reset();
    nas_files.reset();
    pi_files.reset();
    fs::remove_all(root);
  }
  // The backslashed path that the command line takes as a folder on another device.
  static std::string On(const std::string& device, const std::string& path) {
    std::string out = "\\\\" + device;
    for (char c : path) out += c == '/' ? '\\' : c;
    return out;
  }
  // The command line: to a folder.
  void Go(const std::string& where) {
    term->Text(where);
    term->Key(vt::kKeyEnter);
  }
  // The cursor to the first row beginning so, by the quick search.
  // Ctrl+S is one byte, where Alt with a character could be read as Esc and the character
  // when the two arrive apart.
  void Seek(const std::string& prefix) {
    term->Key(U's', vt::kModCtrl);
    term->Settle();
    term->Text(prefix);
    term->Settle();
    // A lone Esc: the next key waits, so that the two are not read as one Alt key.
    term->Key(vt::kKeyEscape);
    term->Settle();
  }
  bool Idle() {
    return term->WaitUntil([](const std::string& s) {
      return s.find("Esc stop") == std::string::npos;
    });
  }
  // The name on the cursor row: F2 opens the field there, and typing a mark over its selected
  // stem shows where it is.
  std::string CursorOn(const std::string& ext_line) {
    term->Key(vt::kKeyF1 + 1);
    term->Text("@@");
    const bool ok = term->WaitFor(ext_line);
    const std::string seen = ok ? term->Screen() : "";
    term->Key(vt::kKeyEscape);
    term->Settle();
    return seen;
  }
};

TEST(CarryProgram, TwoPanesCopyATreeOutMoveItOnAndAnswerClashes) {
  World w("file");
  std::mt19937 rng(7);
  std::string noise(300000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  Put(w.home + "/tree/one.bin", noise);
  Put(w.home + "/tree/sub/two.txt", "two\r\n");
  Put(w.home + "/tree/sub/deeper/three.txt", "");
  fs::create_directories(w.home + "/tree/empty");
  Put(w.home + "/a.txt", "new a");
  Put(w.nas + "/inbox/a.txt", "old a");
  Dir(w.pi + "/store");
  ASSERT_TRUE(w.Start("file"));
  Term& t = *w.term;
  ASSERT_TRUE(t.WaitUntil([](const std::string& s) { return Count(s, "tree/") == 2; }))
      << t.Screen();

  // The right pane to the nas's inbox, then back to the left one.
  t.Key(vt::kKeyTab);
  t.Key(vt::kKeyTab);
  w.Go(World::On("NAS", w.nas + "/inbox"));
  ASSERT_TRUE(t.WaitFor("nas/inbox\n")) << t.Screen();
  t.Key(vt::kKeyTab, vt::kModShift);

  // Copy the tree out: F5, the box with the nas's folder, Enter.
  w.Seek("tr");
  t.Key((vt::kKeyF1 + 5 - 1));
  ASSERT_TRUE(t.WaitFor("tree will be copied")) << t.Screen();
  EXPECT_THAT(t.Screen(), HasSubstr("nas:" + w.nas + "/inbox"));
  t.Key(vt::kKeyEnter);
  ASSERT_TRUE(t.WaitUntil([](const std::string& s) {
    return Count(s, "tree/") == 2 && s.find("Esc stop") == std::string::npos;
  })) << t.Screen();
  EXPECT_EQ(Tree(w.nas + "/inbox/tree"), Tree(w.home + "/tree"));

  // A clash, answered Skip, then Overwrite, then Esc.
  w.Seek("a");
  t.Key((vt::kKeyF1 + 5 - 1));
  t.Key(vt::kKeyEnter);
  ASSERT_TRUE(t.WaitFor("Already there")) << t.Screen();
  EXPECT_THAT(t.Screen(), HasSubstr("a.txt is already where it is going"));
  EXPECT_THAT(t.Screen(), HasSubstr("Coming   5 bytes"));
  t.Key(vt::kKeyEnter);
  ASSERT_TRUE(w.Idle()) << t.Screen();
  EXPECT_EQ(Slurp(w.nas + "/inbox/a.txt"), "old a");
  t.Key((vt::kKeyF1 + 5 - 1));
  t.Key(vt::kKeyEnter);
  ASSERT_TRUE(t.WaitFor("Already there")) << t.Screen();
  t.Key(vt::kKeyLeft);
  t.Key(vt::kKeyLeft);
  t.Key(vt::kKeyEnter);
  ASSERT_TRUE(w.Idle()) << t.Screen();
  EXPECT_EQ(Slurp(w.nas + "/inbox/a.txt"), "new a");
  Put(w.nas + "/inbox/a.txt", "old again");
  t.Key((vt::kKeyF1 + 5 - 1));
  t.Key(vt::kKeyEnter);
  ASSERT_TRUE(t.WaitFor("Already there")) << t.Screen();
  t.Key(vt::kKeyEscape);
  ASSERT_TRUE(t.WaitFor("The transfer was stopped")) << t.Screen();
  EXPECT_EQ(Slurp(w.nas + "/inbox/a.txt"), "old again");

  // The left pane to the pi's store; the tree moves there from the nas.
  w.Go(World::On("PI", w.pi + "/store"));
  ASSERT_TRUE(t.WaitFor("pi/store ")) << t.Screen();
  t.Key(vt::kKeyTab);
  w.Seek("tr");
  t.Key((vt::kKeyF1 + 6 - 1));
  ASSERT_TRUE(t.WaitFor("tree will be moved")) << t.Screen();
  t.Key(vt::kKeyEnter);
  ASSERT_TRUE(t.WaitUntil([&](const std::string&) { return !fs::exists(w.nas + "/inbox/tree"); }))
      << t.Screen();
  ASSERT_TRUE(w.Idle()) << t.Screen();
  EXPECT_EQ(Tree(w.pi + "/store/tree"), Tree(w.home + "/tree"));
  EXPECT_THAT(Names(w.nas + "/inbox"), ::testing::ElementsAre("a.txt"));

  t.Key((vt::kKeyF1 + 10 - 1));
  ASSERT_TRUE(t.WaitFor("Close vantrel file?")) << t.Screen();
  t.Key(vt::kKeyEnter);
  EXPECT_EQ(t.Wait(), 0);
}

TEST(CarryProgram, OnePanePutsDownDeletesAndRenames) {
  World w("vpn");
  Put(w.home + "/a.txt", "carried");
  Put(w.home + "/docs/mango.txt", "m");
  Put(w.home + "/docs/xray.txt", "x");
  Put(w.nas + "/k1.txt", "1");
  Put(w.nas + "/k2.txt", "2");
  Put(w.nas + "/k3.txt", "3");
  ASSERT_TRUE(w.Start("vpn"));
  Term& t = *w.term;
  ASSERT_TRUE(t.WaitFor("docs/")) << t.Screen();
  t.Key(vt::kKeyTab);

  // Pick up, go to another folder, put down.
  w.Seek("a");
  t.Key((vt::kKeyF1 + 5 - 1));
  ASSERT_TRUE(t.WaitFor("Copy to · a.txt — from laptop · Esc let go")) << t.Screen();
  w.Go("cd docs");
  ASSERT_TRUE(t.WaitFor("laptop › " + w.home + "/docs")) << t.Screen();
  t.Key((vt::kKeyF1 + 5 - 1));
  // The copy is made where it lands, so the name can be there before its bytes are.
  ASSERT_TRUE(t.WaitUntil([&](const std::string&) {
    return fs::exists(w.home + "/docs/a.txt") && Slurp(w.home + "/docs/a.txt") == "carried";
  })) << Slurp(w.home + "/docs/a.txt");
  ASSERT_TRUE(w.Idle()) << t.Screen();
  EXPECT_EQ(Slurp(w.home + "/a.txt"), "carried");

  // F8 sends the file to this machine's trash; the cursor lands on the next row.
  w.Seek("a");
  t.Key((vt::kKeyF1 + 8 - 1));
  ASSERT_TRUE(t.WaitFor("a.txt will be moved to the trash")) << t.Screen();
  t.Key(vt::kKeyLeft);
  t.Key(vt::kKeyEnter);
  ASSERT_TRUE(t.WaitUntil([&](const std::string&) { return !fs::exists(w.home + "/docs/a.txt"); }));
  EXPECT_EQ(Slurp(w.data + "/Trash/files/a.txt"), "carried");
  ASSERT_TRUE(t.WaitUntil([](const std::string& s) { return Count(s, "txt") == 2; })) << t.Screen();
  const std::string on = w.CursorOn("@@.txt");
  EXPECT_THAT(on, HasSubstr("xray")) << on;
  EXPECT_THAT(on, ::testing::Not(HasSubstr("mango"))) << "the cursor row: " << on;

  // F2 renames on disk.
  w.Seek("xr");
  t.Key((vt::kKeyF1 + 2 - 1));
  t.Text("renamed");
  t.Key(vt::kKeyEnter);
  ASSERT_TRUE(t.WaitUntil([&](const std::string&) { return fs::exists(w.home + "/docs/renamed.txt"); }))
      << t.Screen();
  EXPECT_FALSE(fs::exists(w.home + "/docs/xray.txt"));

  // Shift+Del on the nas removes a file for good; the cursor lands on the row after it.
  w.Go(World::On("NAS", w.nas));
  ASSERT_TRUE(t.WaitFor("nas › " + w.nas)) << t.Screen();
  w.Seek("k2");
  t.Type("\x1b[3;2~");  // Shift+Del as xterm sends it
  ASSERT_TRUE(t.WaitFor("Delete permanently")) << t.Screen();
  t.Key(vt::kKeyLeft);
  t.Key(vt::kKeyEnter);
  ASSERT_TRUE(t.WaitUntil([&](const std::string&) { return !fs::exists(w.nas + "/k2.txt"); }));
  ASSERT_TRUE(t.WaitUntil([](const std::string& s) { return s.find("k2") == std::string::npos; }));
  EXPECT_THAT(Names(w.nas), ::testing::ElementsAre("k1.txt", "k3.txt"));
  const std::string far = w.CursorOn("@@.txt");
  EXPECT_THAT(far, HasSubstr("k1")) << far;
  EXPECT_THAT(far, ::testing::Not(HasSubstr("k3"))) << "the cursor row: " << far;

  t.Key((vt::kKeyF1 + 10 - 1));
  ASSERT_TRUE(t.WaitFor("Close vantrel vpn?")) << t.Screen();
  t.Key(vt::kKeyEnter);
  EXPECT_EQ(t.Wait(), 0);
}

TEST(CarryProgram, QuittingMidCopyLeavesNoPartFileAndTheSourceWhole) {
  World w("quit");
  const int64_t size = int64_t{1} << 30;
  {
    std::ofstream big(w.nas + "/large.bin", std::ios::binary);
    big.seekp(size - 1);
    big.put('z');
  }
  Dir(w.home + "/inbox");
  ASSERT_TRUE(w.Start("file"));
  Term& t = *w.term;
  ASSERT_TRUE(t.WaitUntil([](const std::string& s) { return Count(s, "inbox/") == 2; }))
      << t.Screen();
  // From the nas on the left into this machine's inbox on the right.
  t.Key(vt::kKeyTab);
  t.Key(vt::kKeyTab);
  w.Go("cd inbox");
  ASSERT_TRUE(t.WaitFor("home/inbox\n")) << t.Screen();
  t.Key(vt::kKeyTab, vt::kModShift);
  w.Go(World::On("NAS", w.nas));
  ASSERT_TRUE(t.WaitFor("large")) << t.Screen();
  w.Seek("large");
  t.Key((vt::kKeyF1 + 5 - 1));
  ASSERT_TRUE(t.WaitFor("large.bin will be copied")) << t.Screen();
  t.Key(vt::kKeyEnter);
  ASSERT_TRUE(t.WaitFor("%")) << t.Screen();
  ASSERT_THAT(Names(w.home + "/inbox"), ::testing::Not(::testing::IsEmpty()))
      << "the copy is under way";
  t.Key((vt::kKeyF1 + 10 - 1));
  ASSERT_TRUE(t.WaitFor("A transfer is under way")) << t.Screen();
  t.Key(vt::kKeyEnter);
  EXPECT_EQ(t.Wait(), 0);
  EXPECT_THAT(Names(w.home + "/inbox"), ::testing::IsEmpty());
  EXPECT_THAT(Names(w.nas), ::testing::ElementsAre("large.bin"));
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(w.nas + "/large.bin")), size);
}

}  // namespace
}  // namespace vantrel
