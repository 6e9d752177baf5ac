#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/sync.h"
#include "internal/vpntui/work_testing.h"

namespace vantrel::vpntui {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vpntui_testing::E;
using vpntui_testing::K;
using vpntui_testing::Live;
using vpntui_testing::R;
using vpntui_testing::Work;

TEST(Commas, GroupsByThree) {
  const struct {
    int64_t n;
    std::string want;
  } cases[] = {{0, "0"},           {999, "999"},         {1000, "1,000"},
               {1234567, "1,234,567"}, {-12345, "-12,345"}, {100000, "100,000"}};
  for (const auto& c : cases) EXPECT_EQ(commas(c.n), c.want) << c.n;
}

TEST(AbsFar, SlashFirstOrColonSecond) {
  for (const std::string whole : {"/srv", "\\\\host\\x", "C:", "c:\\Users", "d:/x"}) {
    EXPECT_TRUE(absFar(whole)) << whole;
  }
  for (const std::string rel : {"sub", "sub/x", "./x", "a", ""}) EXPECT_FALSE(absFar(rel)) << rel;
}

TEST(Carry, OnePanePicksUpAndPutsDownWhereItMayAndNowhereElse) {
  Work ui;
  // The up row without marks: nothing.
  ui.a->fp->cur = 0;
  ui.Key(K(display::KeyF(5)));
  EXPECT_EQ(ui.a->clip, nullptr);
  // Marks are taken wherever the cursor is, in the order shown.
  ui.a->fp->marks = {{"report.txt", true}, {"a.txt", true}, {"docs", true}};
  ui.Key(K(display::KeyF(5)));
  ASSERT_NE(ui.a->clip, nullptr);
  EXPECT_THAT(ui.a->clip->paths,
              ElementsAre("/home/me/docs", "/home/me/a.txt", "/home/me/report.txt"));
  EXPECT_EQ(ui.a->clip->what, "docs and 2 more");
  EXPECT_TRUE(ui.a->fp->marks.empty());
  EXPECT_THAT(ui.Row(29), HasSubstr("Copy to · docs and 2 more — from laptop · Esc let go"));
  EXPECT_THAT(ui.Rows(), HasSubstr("F5 Copy here"));

  // The same folder, as listed and written otherwise: refused, the clip kept.
  ui.Key(K(display::KeyF(5)));
  EXPECT_EQ(ui.a->strip, "That is the folder it came from — go to another folder to put it down");
  EXPECT_NE(ui.a->clip, nullptr);
  for (const std::string same : {"/home/me/", "/home/./me", "/home/me/."}) {
    ui.a->strip.clear();
    EXPECT_FALSE(ui.a->startCarry(*ui.a->clip, "local", same)) << same;
    EXPECT_EQ(ui.a->strip, ui.a->t("vpn.same_place")) << same;
  }
  // Into a chosen folder or below it, written either way: refused.
  for (const std::string inside : {"/home/me/docs", "/home/me/docs/deep", "/home/me/docs/",
                                    "/home/me//docs/x"}) {
    ui.a->strip.clear();
    EXPECT_FALSE(ui.a->startCarry(*ui.a->clip, "local", inside)) << inside;
    EXPECT_EQ(ui.a->strip, "A folder cannot go inside itself") << inside;
  }
  EXPECT_EQ(ui.a->carry, nullptr);
  // F6 with a copy clip held does nothing; Esc lets go and the status line is back.
  ui.Key(K(display::KeyF(6)));
  EXPECT_FALSE(ui.a->clip->move);
  EXPECT_EQ(ui.a->strip, "");
  ui.Key(K(display::kKeyEscape));
  EXPECT_EQ(ui.a->clip, nullptr);
  EXPECT_THAT(ui.Row(29), ::testing::Not(HasSubstr("Esc let go")));
}

TEST(Carry, WindowsFormFoldersAreTheSameWhateverTheCaseOrSeparator) {
  Work ui;
  Clip c;
  c.from = "dev-win";
  c.dir = "C:\\Users\\Me";
  c.paths = {"C:\\Users\\Me\\Docs"};
  for (const std::string same : {"c:\\users\\me", "C:/Users/Me/", "C:\\USERS\\ME\\"}) {
    ui.a->strip.clear();
    EXPECT_FALSE(ui.a->startCarry(c, "dev-win", same)) << same;
    EXPECT_EQ(ui.a->strip, ui.a->t("vpn.same_place")) << same;
  }
  ui.a->strip.clear();
  EXPECT_FALSE(ui.a->startCarry(c, "dev-win", "c:/users/me/docs/sub"));
  EXPECT_EQ(ui.a->strip, ui.a->t("vpn.into_itself"));
}

TEST(Carry, TheSameNamesOnAnotherDeviceAreNotChecked) {
  Work ui;
  base::Signal ran;
  across::Job seen;
  ui.files->carry = [&](const base::Context&, const across::Job& job, across::Pusher*) {
    seen = job;
    return across::Ran{1, base::Error()};
  };
  Clip c;
  c.from = "local";
  c.dir = "/home/me";
  c.paths = {"/home/me/docs"};
  EXPECT_TRUE(ui.a->startCarry(c, "dev-nas", "/home/me/docs/x"));
  EXPECT_EQ(seen.To, "dev-nas");
  EXPECT_EQ(seen.Dst, "/home/me/docs/x");
  EXPECT_TRUE(seen.Ask);
  EXPECT_EQ(ui.a->carry, nullptr) << "the completion ran";
  EXPECT_EQ(ui.a->strip, "");
}

TEST(Carry, TwoPanesAskForTheDestination) {
  Work ui(true, 130, 30);
  ASSERT_TRUE(ui.a->panes[1].list);
  ui.At("a.txt");
  ui.Key(K(display::KeyF(5)));
  ASSERT_NE(ui.a->ask, nullptr);
  EXPECT_EQ(ui.a->ask->f.text(), "/home/me");
  EXPECT_TRUE(ui.a->ask->f.fresh);
  EXPECT_EQ(ui.a->ask->f.sel, 8);
  EXPECT_THAT(ui.Rows(), HasSubstr("a.txt will be copied"));
  // The other pane's own folder is the source folder: refused in the two-pane words.
  ui.Key(K(display::kKeyEnter));
  EXPECT_EQ(ui.a->strip, "The destination is the folder it comes from");
  ASSERT_NE(ui.a->ask, nullptr);
  // A bare name replaces the whole path and is taken below the source folder.
  std::vector<across::Job> jobs;
  ui.files->carry = [&](const base::Context&, const across::Job& job, across::Pusher*) {
    jobs.push_back(job);
    return across::Ran{1, base::Error()};
  };
  ui.Keys({R('d'), R('o'), R('c'), R('s')});
  EXPECT_EQ(ui.a->ask->f.text(), "docs");
  ui.Key(K(display::kKeyEnter));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Dst, "/home/me/docs");
  EXPECT_THAT(jobs[0].Paths, ElementsAre("/home/me/a.txt"));
  EXPECT_EQ(ui.a->ask, nullptr);

  // Three marked entries: "3 items"; to another device a relative path is refused.
  ui.a->panes[1] = pane{};
  ui.a->fp = &ui.a->panes[1];
  ui.Show("nas", "/srv");
  ui.a->fp = &ui.a->panes[0];
  ui.a->fp->marks = {{"a.txt", true}, {"report.txt", true}, {"README", true}};
  ui.Key(K(display::KeyF(6)));
  ASSERT_NE(ui.a->ask, nullptr);
  EXPECT_THAT(ui.Rows(), HasSubstr("3 items will be moved"));
  EXPECT_THAT(ui.Rows(), HasSubstr("nas:/srv"));
  ui.Keys({R('s'), R('u'), R('b')});
  ui.Key(K(display::kKeyEnter));
  EXPECT_EQ(ui.a->strip, "To another device, write the destination's whole path");
  EXPECT_NE(ui.a->ask, nullptr);
  EXPECT_FALSE(ui.a->fp->marks.empty()) << "the box keeps the marks";
  // Tab to the buttons, Left and Right between them, Enter on Cancel closes.
  ui.Key(K(display::kKeyTab));
  EXPECT_EQ(ui.a->ask->focus, 1);
  ui.Key(K(display::kKeyRight));
  EXPECT_EQ(ui.a->ask->focus, 2);
  ui.Key(K(display::kKeyLeft));
  EXPECT_EQ(ui.a->ask->focus, 1);
  ui.Key(K(display::kKeyBacktab));
  EXPECT_EQ(ui.a->ask->focus, 0);
  ui.Key(K(display::kKeyBacktab));
  ui.Key(K(display::kKeyEnter));
  EXPECT_EQ(ui.a->ask, nullptr);
  // Only blanks close the box without a word.
  ui.Key(K(display::KeyF(5)));
  ui.Keys({R(' '), R(' ')});
  ui.Key(K(display::kKeyEnter));
  EXPECT_EQ(ui.a->ask, nullptr);
  EXPECT_EQ(ui.a->strip, "");
  EXPECT_EQ(jobs.size(), 1u);
}

TEST(Carry, TheStatusLineFollowsTheStages) {
  Work ui;
  ui.a->carry = std::make_shared<Carrying>();
  Carrying& c = *ui.a->carry;
  c.prog.state = "walk";
  EXPECT_EQ(ui.a->carryText(), "Copying · Counting… · Esc stop");
  c.prog = {};
  c.prog.state = "run";
  c.prog.total = 12;
  EXPECT_EQ(ui.a->carryText(), "Copying · 0/12 · Esc stop");
  c.prog.name = "a.bin";
  c.prog.done = 3;
  c.prog.bytes = 40;
  c.prog.of = 100;
  EXPECT_EQ(ui.a->carryText(), "Copying · a.bin 3/12 · 40% · Esc stop");
  c.prog.bytes = 100;
  EXPECT_EQ(ui.a->carryText(), "Copying · a.bin 3/12 · Esc stop") << "complete: no percentage";
  c.prog.bytes = 0;
  c.prog.of = 0;
  EXPECT_EQ(ui.a->carryText(), "Copying · a.bin 3/12 · Esc stop") << "unknown size";
  c.move = true;
  EXPECT_THAT(ui.a->carryText(), ::testing::StartsWith("Moving · "));
  ui.a->Draw(*ui.s);
  EXPECT_THAT(ui.Row(29), HasSubstr("Moving · a.bin 3/12 · Esc stop"));
  // While it runs, F5, F6 and F8 do nothing and show as off.
  ui.Key(K(display::KeyF(5)));
  ui.Key(K(display::KeyF(8)));
  EXPECT_EQ(ui.a->clip, nullptr);
  EXPECT_EQ(ui.a->modal, nullptr);
  for (const tui::Key& k : ui.a->filesKeys(false)) {
    if (k.Key == "F5" || k.Key == "F6" || k.Key == "F8") { EXPECT_TRUE(k.Off) << k.Key; }
  }
}

TEST(Carry, AQuestionThatCameAsTheJobStoppedClosesWithIt) {
  Work ui;
  across::Clash clash;
  clash.name = "a.txt";
  clash.size = 1234567;
  clash.old_size = 5;
  ui.files->carry = [&](const base::Context& ctx, const across::Job&, across::Pusher* p) {
    auto [late, cancel] = base::WithCancel(ctx);
    cancel();
    (void)p->Ask(late, clash);  // the question goes out, the stop comes first
    EXPECT_NE(ui.a->modal, nullptr);
    EXPECT_EQ(ui.a->modal->lines[1], "Coming   1,234,567 bytes") << "no date for a time of 0";
    return across::Ran{0, across::ErrStopped};
  };
  Clip c;
  c.from = "local";
  c.dir = "/home/me";
  c.paths = {"/home/me/a.txt"};
  ASSERT_TRUE(ui.a->startCarry(c, "dev-nas", "/srv"));
  EXPECT_EQ(ui.a->carry, nullptr);
  EXPECT_EQ(ui.a->modal, nullptr);
  EXPECT_EQ(ui.a->strip, "The transfer was stopped");
  // Another box stays.
  ui.a->modal = std::make_shared<Modal>();
  ui.files->carry = [](const base::Context&, const across::Job&, across::Pusher*) {
    return across::Ran{1, base::Error()};
  };
  ASSERT_TRUE(ui.a->startCarry(c, "dev-nas", "/srv"));
  EXPECT_NE(ui.a->modal, nullptr);
}

// A real transfer on temp folders, both panes on this machine.
struct Disk : ::testing::Test {
  Live live;
  std::string root;
  std::unique_ptr<Work> ui;

  void SetUp() override {
    root = fs::temp_directory_path() / ("vpntui-carry-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root + "/src/tree/in");
    fs::create_directories(root + "/dst");
    Write("src/tree/in/deep.txt", "deep");
    Write("src/tree/top.txt", "top");
    Write("src/a.txt", "new a");
    Write("dst/a.txt", "old");
    ui = std::make_unique<Work>(true, 130, 30);
    ui->a->files = newSocketFiles(root + "/no-daemon.sock");
    live.Install(*ui->a);
    Open(0, root + "/src");
    Open(1, root + "/dst");
    ui->a->fp = &ui->a->panes[0];
  }
  void TearDown() override {
    ui.reset();
    fs::remove_all(root);
  }
  void Write(const std::string& rel, const std::string& text) {
    std::ofstream(root + "/" + rel, std::ios::binary) << text;
  }
  std::string Read(const std::string& rel) {
    std::ifstream in(root + "/" + rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void Open(int i, const std::string& path) {
    App& a = *ui->a;
    a.fp = &a.panes[static_cast<size_t>(i)];
    a.panes[static_cast<size_t>(i)] = pane{};
    a.fp->dev = "laptop";
    a.fp->id = "local";
    a.listAt(a.fp, path, "", "");
    ASSERT_TRUE(Pump([&] { return !a.fp->loading; }));
  }
  bool Pump(const std::function<bool()>& done) { return live.Pump(*ui->a, *ui->s, done); }
  bool Clash() {
    return Pump([&] { return ui->a->modal != nullptr || ui->a->carry == nullptr; }) &&
           ui->a->modal != nullptr;
  }
};

TEST_F(Disk, AClashIsAskedWithSkipLitAndEachAnswerDoesWhatItSays) {
  App& a = *ui->a;
  ui->At("a.txt");
  ui->Key(K(display::KeyF(5)));
  ui->Key(K(display::kKeyEnter));
  ASSERT_NE(a.carry, nullptr);
  ASSERT_TRUE(Clash());
  EXPECT_EQ(a.modal->q, "Already there");
  EXPECT_EQ(a.modal->focus, 2);
  EXPECT_EQ(a.modal->lines[0], "a.txt is already where it is going");
  EXPECT_THAT(a.modal->lines[1], ::testing::MatchesRegex("Coming   5 bytes · 20[0-9-]+ [0-9:]+"));
  EXPECT_THAT(a.modal->lines[2], ::testing::StartsWith("There    3 bytes · "));
  ui->Key(K(display::kKeyEnter));  // Skip
  ASSERT_TRUE(Pump([&] { return a.carry == nullptr; }));
  EXPECT_EQ(Read("dst/a.txt"), "old");
  EXPECT_EQ(a.strip, "");

  ui->Key(K(display::KeyF(5)));
  ui->Key(K(display::kKeyEnter));
  ASSERT_TRUE(Clash());
  ui->Key(K(display::kKeyEscape));
  ASSERT_TRUE(Pump([&] { return a.carry == nullptr; }));
  EXPECT_EQ(a.strip, "The transfer was stopped");
  EXPECT_EQ(Read("dst/a.txt"), "old");

  ui->Key(K(display::KeyF(5)));
  ui->Key(K(display::kKeyEnter));
  ASSERT_TRUE(Clash());
  ui->Keys({K(display::kKeyLeft), K(display::kKeyLeft), K(display::kKeyEnter)});  // Overwrite
  ASSERT_TRUE(Pump([&] { return a.carry == nullptr; }));
  EXPECT_EQ(Read("dst/a.txt"), "new a");
  EXPECT_EQ(a.strip, "");
}

TEST_F(Disk, AMoveListsBothPanesAgainAndACopyOnlyTheDestination) {
  App& a = *ui->a;
  ui->At("tree");
  const int seq0 = a.panes[0].seq, seq1 = a.panes[1].seq;
  ui->Key(K(display::KeyF(5)));
  ui->Key(K(display::kKeyEnter));
  ASSERT_TRUE(Pump([&] { return a.carry == nullptr && !a.panes[1].loading; }));
  EXPECT_EQ(a.strip, "");
  EXPECT_EQ(Read("dst/tree/in/deep.txt"), "deep");
  EXPECT_EQ(a.panes[0].seq, seq0) << "a copy leaves its source pane alone";
  EXPECT_EQ(a.panes[1].seq, seq1 + 1);

  fs::create_directories(root + "/dst/moved");
  Open(1, root + "/dst");
  a.fp = &a.panes[0];
  ui->At("tree");
  ui->Key(K(display::KeyF(6)));
  ui->Keys({K(display::kKeyEnd), R('/'), R('m'), R('o'), R('v'), R('e'), R('d')});
  ui->Key(K(display::kKeyEnter));
  ASSERT_TRUE(Pump([&] { return a.carry == nullptr && !a.panes[0].loading; }));
  EXPECT_EQ(a.strip, "");
  EXPECT_EQ(Read("dst/moved/tree/top.txt"), "top");
  EXPECT_FALSE(fs::exists(root + "/src/tree"));
  std::vector<std::string> names;
  for (const localfs::Entry& e : a.panes[0].rows) names.push_back(e.name);
  EXPECT_THAT(names, ElementsAre("a.txt")) << "the source pane was listed again";
}

TEST_F(Disk, EscStopsTheTransferButItStaysUntilTheEngineHasStopped) {
  App& a = *ui->a;
  base::Signal started;
  auto real = a.files;
  auto fake = std::make_shared<vpntui_testing::FakeFiles>();
  fake->carry = [&](const base::Context& ctx, const across::Job&, across::Pusher*) {
    started.Raise();
    ctx.Done().Wait();
    return across::Ran{0, across::ErrStopped};
  };
  a.files = fake;
  ui->At("a.txt");
  ui->Key(K(display::KeyF(5)));
  ui->Key(K(display::kKeyEnter));
  ASSERT_TRUE(started.WaitFor(std::chrono::seconds(30)));
  ui->Key(K(display::kKeyEscape));
  EXPECT_NE(a.carry, nullptr) << "only the completion clears it";
  ui->Key(K(display::KeyF(5)));
  EXPECT_EQ(a.ask, nullptr);
  ASSERT_TRUE(Pump([&] { return a.carry == nullptr; }));
  EXPECT_EQ(a.strip, "The transfer was stopped");
  a.files = real;
}

}  // namespace
}  // namespace vantrel::vpntui
