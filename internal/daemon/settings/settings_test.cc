#include "internal/daemon/settings/settings.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"

extern char** environ;

namespace vantrel::settings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kWriterDirEnv[] = "VANTREL_SETTINGS_TEST_DIR";
constexpr char kWriterKeyEnv[] = "VANTREL_SETTINGS_TEST_KEY";
constexpr char kWriterRoundsEnv[] = "VANTREL_SETTINGS_TEST_ROUNDS";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// The value of one word key as Load resolves it.
std::string LoadedWord(const Settings& s, std::string_view key) {
  if (key == "exit_device") return s.exit_device;
  if (key == "exit_device_id") return s.exit_device_id;
  if (key == "local_user") return s.local_user;
  if (key == "language") return s.language;
  return "?";
}

// The value a writer process gives its key in round i: each is a valid user name, so it suits
// local_user as well as the free-text keys.
std::string RoundValue(std::string_view key, int i) { return base::Sprintf("%s_%d", key, i); }

// When this test binary is started as a writer process, it makes its rounds here, before the test
// runner starts, and exits. After each write it loads the file and checks that its own latest
// value is there: only this process writes that key, so anything else is a lost update.
[[maybe_unused]] const bool kWriter = [] {
  const char* dir = std::getenv(kWriterDirEnv);
  if (dir == nullptr) return false;
  const std::string key = std::getenv(kWriterKeyEnv);
  const int rounds = std::atoi(std::getenv(kWriterRoundsEnv));
  for (int i = 1; i <= rounds; ++i) {
    const std::string want = RoundValue(key, i);
    if (base::Error err = Write(dir, key, want)) {
      std::fprintf(stderr, "write %s: %s\n", key.c_str(), err.Message().c_str());
      std::_Exit(1);
    }
    auto loaded = Load(dir);
    if (!loaded) {
      std::fprintf(stderr, "load: %s\n", loaded.error().Message().c_str());
      std::_Exit(1);
    }
    const std::string got = LoadedWord(loaded->settings, key);
    if (got != want) {
      std::fprintf(stderr, "%s is %s after writing %s\n", key.c_str(), got.c_str(), want.c_str());
      std::_Exit(2);
    }
  }
  std::_Exit(0);
}();

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = fs::path(::testing::TempDir()) /
           base::Sprintf("settings-%d-%s", static_cast<int>(getpid()), name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Dir() const { return dir_.string(); }
  fs::path File() const { return dir_ / "settings.json"; }

  // Loads text written as settings.json; fails the test when the load fails.
  Loaded LoadText(std::string_view text) {
    WriteFile(File(), text);
    auto loaded = Load(Dir());
    EXPECT_TRUE(loaded.has_value()) << loaded.error().Message();
    return loaded.value_or(Loaded{});
  }

  std::vector<std::string> NoteTexts(const std::vector<Note>& notes) {
    std::vector<std::string> out;
    for (const Note& n : notes) out.push_back(n.String());
    return out;
  }

  fs::path dir_;
};

// --- The help file -------------------------------------------------------------------------------

TEST(HelpTest, MatchesTheGoldenFileByteForByte) {
  const std::string golden =
      ReadFile(fs::path(VANTREL_SETTINGS_SOURCE_DIR) / "settings_help_golden.txt");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(Help(), golden);
}

// The layout rules checked on their own, so that a golden file regenerated from a faulty Help
// would still be caught.
TEST(HelpTest, FollowsTheLayout) {
  const std::string help = Help();
  std::vector<std::string> lines;
  std::stringstream ss(help);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);

  ASSERT_GT(lines.size(), 20u);
  EXPECT_EQ(lines[0], "settings.json — what the values mean");
  EXPECT_EQ(lines[1], std::string(36, '='));
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "This file is generated on every start. Editing it has no effect;");
  EXPECT_EQ(lines[12], "would be worse than stopping.");
  EXPECT_EQ(lines[13], "");
  EXPECT_EQ(lines[14], "");
  EXPECT_EQ(lines[15], "signaling_retry_max_seconds");
  EXPECT_EQ(lines[16], std::string(27, '-'));
  EXPECT_EQ(lines[17], "  Longest wait between attempts to reconnect to the cloud server.");
  EXPECT_EQ(lines[18], "");
  EXPECT_EQ(lines[19], "  default 30   allowed 5 to 600   (seconds)");
  EXPECT_EQ(lines[20], "");

  // Every key once, under its row of dashes, in table order; each after exactly one empty line
  // but the first.
  const std::vector<std::string> keys = {"signaling_retry_max_seconds",
                                         "peer_retry_max_seconds",
                                         "activity_attempts",
                                         "proxy_port",
                                         "retry_jitter",
                                         "language",
                                         "exit_device",
                                         "exit_device_id",
                                         "exit_on",
                                         "exit_suspended",
                                         "engine_on",
                                         "offer_exit",
                                         "offer_remote_desktop",
                                         "offer_sessions",
                                         "offer_files",
                                         "kill_switch",
                                         "diag_record",
                                         "local_user"};
  std::vector<std::string> found;
  for (size_t i = 2; i + 1 < lines.size(); ++i) {
    if (lines[i].empty() || lines[i][0] == ' ' ||
        lines[i + 1] != std::string(lines[i].size(), '-')) {
      continue;
    }
    found.push_back(lines[i]);
    EXPECT_EQ(lines[i - 1], "") << lines[i];
    if (found.size() == 1) {
      EXPECT_EQ(lines[i - 2], "") << lines[i];
    } else {
      EXPECT_NE(lines[i - 2], "") << lines[i];
    }
    // Summary, empty line, default line, empty line, then the paragraph up to the next empty
    // line, every line of it within 72 bytes and indented by two spaces.
    ASSERT_LT(i + 6, lines.size());
    EXPECT_EQ(lines[i + 3], "");
    EXPECT_EQ(lines[i + 4].rfind("  default ", 0), 0u) << lines[i + 4];
    EXPECT_EQ(lines[i + 5], "");
    for (size_t j = i + 6; j < lines.size() && !lines[j].empty(); ++j) {
      EXPECT_LE(lines[j].size(), 72u) << lines[j];
      EXPECT_EQ(lines[j].substr(0, 2), "  ");
      EXPECT_NE(lines[j][2], ' ');
    }
  }
  EXPECT_EQ(found, keys);

  EXPECT_NE(help.find("\n  default 3128   allowed 1024 to 65535   (port)\n"), std::string::npos);
  EXPECT_NE(help.find("\n  default 0.2   allowed 0 to 0.5   (fraction)\n"), std::string::npos);
  EXPECT_NE(help.find("\n  default (none chosen)   allowed en, ko\n"), std::string::npos);
  EXPECT_NE(help.find("\n  default (none chosen)   allowed yes, no\n"), std::string::npos);
  EXPECT_NE(help.find("\nlocal_user\n----------\n  Whose shell and whose files this machine "
                      "opens to the account's other devices. Linux only; leave it out and "
                      "neither is opened at all.\n\n  default (none chosen)\n\n  Names"),
            std::string::npos);

  const std::string tail =
      "\n\nA complete file with every default spelled out:\n\n" + Example() + "\n";
  ASSERT_GE(help.size(), tail.size());
  EXPECT_EQ(help.substr(help.size() - tail.size()), tail);
}

TEST(HelpTest, ExampleSpellsOutEveryDefault) {
  EXPECT_EQ(Example(),
            "  {\n"
            "    \"activity_attempts\": 10,\n"
            "    \"peer_retry_max_seconds\": 900,\n"
            "    \"proxy_port\": 3128,\n"
            "    \"retry_jitter\": 0.2,\n"
            "    \"signaling_retry_max_seconds\": 30,\n"
            "    \"language\": \"\",\n"
            "    \"exit_device\": \"\",\n"
            "    \"exit_device_id\": \"\",\n"
            "    \"exit_on\": \"\",\n"
            "    \"exit_suspended\": \"\",\n"
            "    \"engine_on\": \"\",\n"
            "    \"offer_exit\": \"\",\n"
            "    \"offer_remote_desktop\": \"\",\n"
            "    \"offer_sessions\": \"\",\n"
            "    \"offer_files\": \"\",\n"
            "    \"kill_switch\": \"\",\n"
            "    \"diag_record\": \"\",\n"
            "    \"local_user\": \"\"\n"
            "  }");
}

TEST(HelpTest, NumbersAndWrapping) {
  const std::vector<std::pair<double, std::string>> numbers = {{900, "900"},
                                                               {3128, "3128"},
                                                               {0.2, "0.2"},
                                                               {0.5, "0.5"},
                                                               {12.9, "12.9"},
                                                               {0, "0"},
                                                               {-3, "-3"},
                                                               {1.0000004, "1"},
                                                               {0.1234567, "0.123457"},
                                                               {1e20, "100000000000000000000"},
                                                               {86400, "86400"}};
  for (const auto& [v, want] : numbers) EXPECT_EQ(Number(v), want) << v;

  EXPECT_EQ(Wrap(""), "");
  EXPECT_EQ(Wrap("  one   two\nthree  "), "  one two three");
  // A line of exactly 72 bytes stays whole; one more byte moves the word down.
  const std::string w68(68, 'a');
  EXPECT_EQ(Wrap(w68 + " b"), "  " + w68 + " b");
  EXPECT_EQ(Wrap(w68 + " bc"), "  " + w68 + "\n  bc");
  // A word longer than the width stands on a line of its own, unbroken.
  const std::string w80(80, 'x');
  EXPECT_EQ(Wrap("a " + w80 + " b"), "  a\n  " + w80 + "\n  b");
  // Bytes, not characters: "×" counts two.
  const std::string w67(67, 'a');
  EXPECT_EQ(Wrap(w67 + " ×"), "  " + w67 + " ×");
  EXPECT_EQ(Wrap(w67 + " ××"), "  " + w67 + "\n  ××");
}

TEST_F(SettingsTest, WriteHelpCreatesTheFolderAndReplacesTheFile) {
  const fs::path dir = dir_ / "new" / "state";
  WriteFile(dir_ / "stale", "x");
  ASSERT_FALSE(WriteHelp(dir.string()));
  EXPECT_EQ(ReadFile(dir / "settings.help.txt"), Help());
  EXPECT_EQ(fs::status(dir / "settings.help.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  WriteFile(dir / "settings.help.txt", "old");
  ASSERT_FALSE(WriteHelp(dir.string()));
  EXPECT_EQ(ReadFile(dir / "settings.help.txt"), Help());

  WriteFile(dir_ / "file", "");
  base::Error err = WriteHelp((dir_ / "file" / "below").string());
  EXPECT_EQ(err.Message(),
            "create config directory: mkdir " + (dir_ / "file").string() + ": not a directory");
}

// --- Loading -------------------------------------------------------------------------------------

TEST_F(SettingsTest, NoFileGivesEveryDefault) {
  for (const std::string& dir : {Dir(), (dir_ / "missing").string()}) {
    auto loaded = Load(dir);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    const Settings& s = loaded->settings;
    EXPECT_TRUE(loaded->notes.empty());
    EXPECT_EQ(s.signaling_retry_max, 30s);
    EXPECT_EQ(s.peer_retry_max, 900s);
    EXPECT_EQ(s.activity_attempts, 10);
    EXPECT_EQ(s.retry_jitter, 0.2);
    EXPECT_EQ(s.proxy_port, 3128);
    EXPECT_EQ(s.language, "");
    EXPECT_EQ(s.exit_device, "");
    EXPECT_EQ(s.local_user, "");
    EXPECT_TRUE(s.offer_files);
    EXPECT_TRUE(s.kill_switch);
    EXPECT_TRUE(s.engine_on);
    EXPECT_FALSE(s.exit_on);
    EXPECT_FALSE(s.exit_suspended);
    EXPECT_FALSE(s.offer_exit);
    EXPECT_FALSE(s.offer_remote_desktop);
    EXPECT_FALSE(s.offer_sessions);
    EXPECT_FALSE(s.diag_record);
  }
  // JSON null, for the whole file or a member, is the same as absent.
  Loaded nulls = LoadText(R"({"proxy_port": null, "offer_files": null, "language": null})");
  EXPECT_EQ(nulls.settings.proxy_port, 3128);
  EXPECT_TRUE(nulls.settings.offer_files);
  EXPECT_TRUE(nulls.notes.empty());
  Loaded null_file = LoadText("null");
  EXPECT_EQ(null_file.settings.activity_attempts, 10);
}

TEST_F(SettingsTest, NumbersAreClampedWithANote) {
  Loaded l = LoadText(R"({"proxy_port": 80, "retry_jitter": 0.75, "activity_attempts": 12.9,
                          "signaling_retry_max_seconds": 7.5, "peer_retry_max_seconds": 1e9})");
  EXPECT_EQ(l.settings.proxy_port, 1024);
  EXPECT_EQ(l.settings.retry_jitter, 0.5);
  EXPECT_EQ(l.settings.activity_attempts, 12);
  EXPECT_EQ(l.settings.signaling_retry_max, 7500ms);
  EXPECT_EQ(l.settings.peer_retry_max, 86400s);
  EXPECT_EQ(NoteTexts(l.notes),
            (std::vector<std::string>{
                "setting peer_retry_max_seconds: 1000000000 is outside the allowed range, using "
                "86400 seconds",
                "setting proxy_port: 80 is outside the allowed range, using 1024 port",
                "setting retry_jitter: 0.75 is outside the allowed range, using 0.5 fraction"}));

  Loaded low = LoadText(R"({"retry_jitter": -0.1, "activity_attempts": 0.5})");
  EXPECT_EQ(low.settings.retry_jitter, 0);
  EXPECT_EQ(low.settings.activity_attempts, 1);
  EXPECT_EQ(NoteTexts(low.notes),
            (std::vector<std::string>{
                "setting activity_attempts: 0.5 is outside the allowed range, using 1 attempts",
                "setting retry_jitter: -0.1 is outside the allowed range, using 0 fraction"}));
}

TEST_F(SettingsTest, BackoffPoliciesTakeCapsAndSpreadFromTheFile) {
  Loaded defaults = LoadText("{}");
  for (auto [got, want] : {std::pair{defaults.settings.Signaling(), backoff::Signaling},
                           std::pair{defaults.settings.PeerRetry(), backoff::PeerRetry}}) {
    EXPECT_EQ(got.start, want.start);
    EXPECT_EQ(got.max, want.max);
    EXPECT_EQ(got.jitter, want.jitter);
  }
  Loaded l = LoadText(
      R"({"signaling_retry_max_seconds": 60, "peer_retry_max_seconds": 120, "retry_jitter": 0})");
  EXPECT_EQ(l.settings.Signaling().start, backoff::Signaling.start);
  EXPECT_EQ(l.settings.Signaling().max, 60s);
  EXPECT_EQ(l.settings.PeerRetry().start, backoff::PeerRetry.start);
  EXPECT_EQ(l.settings.PeerRetry().max, 120s);
  EXPECT_EQ(l.settings.PeerRetry().jitter, 0);
}

TEST_F(SettingsTest, WordsAndTheBooleansTheyMake) {
  struct Case {
    Case(std::string f, std::function<void(const Settings&)> c, std::vector<std::string> n = {})
        : file(std::move(f)), check(std::move(c)), notes(std::move(n)) {}
    std::string file;
    std::function<void(const Settings&)> check;
    std::vector<std::string> notes;
  };
  const std::vector<Case> cases = {
      {R"({"exit_device": "office"})",
       [](const Settings& s) {
         EXPECT_TRUE(s.exit_on);
         EXPECT_EQ(s.exit_device, "office");
       }},
      {R"({"exit_device": "office", "exit_on": "no"})",
       [](const Settings& s) { EXPECT_FALSE(s.exit_on); }},
      {R"({"exit_device": "office", "exit_on": ""})",
       [](const Settings& s) { EXPECT_TRUE(s.exit_on); }},
      {R"({"exit_on": "yes"})", [](const Settings& s) { EXPECT_TRUE(s.exit_on); }},
      {R"({"exit_device": "office", "exit_suspended": "yes"})",
       [](const Settings& s) { EXPECT_FALSE(s.exit_suspended); }},
      {R"({"exit_device": "office", "exit_on": "no", "exit_suspended": "yes"})",
       [](const Settings& s) { EXPECT_TRUE(s.exit_suspended); }},
      {R"({"offer_exit": "Yes"})",
       [](const Settings& s) { EXPECT_FALSE(s.offer_exit); },
       {"setting offer_exit: \"Yes\" is not a value this build accepts, using the default"}},
      {R"({"offer_files": "off", "kill_switch": "no", "engine_on": "no"})",
       [](const Settings& s) {
         EXPECT_TRUE(s.offer_files);
         EXPECT_FALSE(s.kill_switch);
         EXPECT_FALSE(s.engine_on);
       },
       {"setting offer_files: \"off\" is not a value this build accepts, using the default"}},
      {R"({"offer_exit": " yes\n", "offer_remote_desktop": "yes", "offer_sessions": "yes",
           "diag_record": "yes", "exit_device": "  lab box  "})",
       [](const Settings& s) {
         EXPECT_TRUE(s.offer_exit);
         EXPECT_TRUE(s.offer_remote_desktop);
         EXPECT_TRUE(s.offer_sessions);
         EXPECT_TRUE(s.diag_record);
         EXPECT_EQ(s.exit_device, "lab box");
       }},
      {R"({"language": "ko_KR"})", [](const Settings& s) { EXPECT_EQ(s.language, "ko_KR"); }},
      {R"({"language": " en-US "})", [](const Settings& s) { EXPECT_EQ(s.language, "en-US"); }},
      {R"({"language": "fr"})",
       [](const Settings& s) { EXPECT_EQ(s.language, ""); },
       {"setting language: \"fr\" is not a value this build accepts, using the default"}},
      {R"({"language": "C"})",
       [](const Settings& s) { EXPECT_EQ(s.language, ""); },
       {"setting language: \"C\" is not a value this build accepts, using the default"}},
      // Member names match without regard to case, as the JSON reader matches them.
      {R"({"PROXY_PORT": 4000, "Offer_Exit": "yes", "exit_DEVICE": "x"})",
       [](const Settings& s) {
         EXPECT_EQ(s.proxy_port, 4000);
         EXPECT_TRUE(s.offer_exit);
         EXPECT_EQ(s.exit_device, "x");
       }},
      // Where several spellings of one key stand in the file, the last one in the file counts,
      // as the JSON reader assigns each match in turn; a later null makes the key absent.
      {R"({"proxy_port": 5000, "PROXY_PORT": 4000, "offer_exit": "no", "Offer_Exit": "yes",
           "kill_switch": "no", "Kill_Switch": null})",
       [](const Settings& s) {
         EXPECT_EQ(s.proxy_port, 4000);
         EXPECT_TRUE(s.offer_exit);
         EXPECT_TRUE(s.kill_switch);
       }},
      // Keys no table names are ignored.
      {R"({"theme": "dark", "future": {"a": [1, 2]}, "proxy_port": 5000})",
       [](const Settings& s) { EXPECT_EQ(s.proxy_port, 5000); }},
      {R"({"local_user": "alice"})", [](const Settings& s) { EXPECT_EQ(s.local_user, "alice"); }},
      {R"({"session_user": " bob "})",
       [](const Settings& s) { EXPECT_EQ(s.local_user, "bob"); },
       {"setting session_user: \"bob\" is the old name of local_user, which now answers for "
        "files too, using it — rename the key to local_user and this note goes away"}},
      {R"({"session_user": "bob", "local_user": "alice"})",
       [](const Settings& s) { EXPECT_EQ(s.local_user, "alice"); }},
      {R"({"session_user": "   "})", [](const Settings& s) { EXPECT_EQ(s.local_user, ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Loaded l = LoadText(c.file);
    c.check(l.settings);
    EXPECT_EQ(NoteTexts(l.notes), c.notes);
  }
}

TEST_F(SettingsTest, LocalUserMustBeAPlainUserName) {
  for (const std::string& name :
       std::vector<std::string>{"alice", "_svc", "Bob.Smith", "a-b_c.d", "machine$",
                                std::string(32, 'u'), std::string(31, 'u') + "$"}) {
    EXPECT_TRUE(ValidUserName(name)) << name;
    EXPECT_EQ(LoadText(base::Sprintf(R"({"local_user": %q})", name)).settings.local_user, name);
  }
  for (const std::string& name :
       std::vector<std::string>{"root;reboot", "../etc", "a/b", "a b", "-rf", "1abc", ".hidden",
                                "$", "a$b", "x$$", std::string(33, 'u'), "ünï", "a\nb", "bob\\"}) {
    EXPECT_FALSE(ValidUserName(name)) << name;
    Loaded l = LoadText(base::Sprintf(R"({"local_user": %q})", name));
    EXPECT_EQ(l.settings.local_user, "");
    EXPECT_EQ(
        NoteTexts(l.notes),
        (std::vector<std::string>{base::Sprintf(
            "setting local_user: %q is not a value this build accepts, using the default", name)}));
    // The old key passes the same check.
    Loaded old = LoadText(base::Sprintf(R"({"session_user": %q})", name));
    EXPECT_EQ(old.settings.local_user, "");
    ASSERT_EQ(old.notes.size(), 1u);
    EXPECT_EQ(old.notes[0].field, "session_user");
    EXPECT_EQ(old.notes[0].used, "the default");
  }
}

TEST_F(SettingsTest, FilesThatDoNotParseFailTheLoad) {
  const std::string path = File().string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"proxy_port": "8080"})",
       "parse " + path +
           ": json: cannot unmarshal string into Go struct field .proxy_port of type float64"},
      {R"({"offer_exit": true})",
       "parse " + path +
           ": json: cannot unmarshal bool into Go struct field .offer_exit of type string"},
      {"", "parse " + path + ": unexpected end of JSON input"},
      {"{\"proxy_port\": 4000,}",
       "parse " + path + ": invalid character '}' looking for beginning of object key string"},
      {"[1]",
       "parse " + path + ": json: cannot unmarshal array into Go value of type settings.file"},
  };
  for (const auto& [text, want] : cases) {
    WriteFile(File(), text);
    auto loaded = Load(Dir());
    ASSERT_FALSE(loaded.has_value()) << text;
    EXPECT_EQ(loaded.error().Message(), want);
  }

  fs::remove(File());
  fs::create_directory(File());
  auto loaded = Load(Dir());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().Message(), "read settings: read " + path + ": is a directory");

  // A FIFO would block the load for good and a device like /dev/zero would fill the memory.
  fs::remove(File());
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  loaded = Load(Dir());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().Message(), "read settings: open " + path + ": not a regular file");
  fs::remove(File());
  fs::create_symlink("/dev/zero", File());
  loaded = Load(Dir());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().Message(), "read settings: open " + path + ": not a regular file");
}

TEST(NoteTest, TextForm) {
  EXPECT_EQ((Note{"proxy_port", "80", "is outside the allowed range", "1024 port"}).String(),
            "setting proxy_port: 80 is outside the allowed range, using 1024 port");
}

// --- Writing -------------------------------------------------------------------------------------

TEST_F(SettingsTest, WriteKeepsEveryOtherMemberInGoForm) {
  WriteFile(File(), R"({
  "zeta": {"b": [1, 2.50, "x<y>&z"], "a": null},
  "proxy_port": 4000,
  "Offer_Exit": "no",
  "big": 12345678901234567890,
  "huge": 1e21,
  "exit_device": "office",
  "text": "tab\there \u2028 é"
})");
  ASSERT_FALSE(Write(Dir(), "offer_exit", " yes "));
  EXPECT_EQ(ReadFile(File()),
            "{\n"
            "  \"big\": 12345678901234567000,\n"
            "  \"exit_device\": \"office\",\n"
            "  \"huge\": 1e+21,\n"
            "  \"offer_exit\": \"yes\",\n"
            "  \"proxy_port\": 4000,\n"
            "  \"text\": \"tab\\there \\u2028 é\",\n"
            "  \"zeta\": {\n"
            "    \"a\": null,\n"
            "    \"b\": [\n"
            "      1,\n"
            "      2.5,\n"
            "      \"x\\u003cy\\u003e\\u0026z\"\n"
            "    ]\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(fs::status(File()).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  auto loaded = Load(Dir());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->settings.offer_exit);
  EXPECT_EQ(loaded->settings.proxy_port, 4000);

  // An empty value removes the key and keeps the rest, in order.
  ASSERT_FALSE(Write(Dir(), "exit_device", ""));
  const std::string after = ReadFile(File());
  EXPECT_EQ(after.find("exit_device"), std::string::npos);
  EXPECT_EQ(after.substr(0, 48), "{\n  \"big\": 12345678901234567000,\n  \"huge\": 1e+21");
  EXPECT_NE(after.find("\"zeta\""), std::string::npos);
  // Removing what is absent, from a file that is JSON null, writes an empty object.
  WriteFile(File(), "null");
  ASSERT_FALSE(Write(Dir(), "diag_record", ""));
  EXPECT_EQ(ReadFile(File()), "{}\n");
}

TEST_F(SettingsTest, WriteCreatesTheFolderAndFile) {
  const fs::path dir = dir_ / "a" / "b";
  ASSERT_FALSE(Write(dir.string(), "language", "ko"));
  EXPECT_EQ(ReadFile(dir / "settings.json"), "{\n  \"language\": \"ko\"\n}\n");
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "settings.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(fs::exists(dir / "settings.json.lock"));
}

TEST_F(SettingsTest, WriteRefusesWithoutTouchingTheFile) {
  const std::string original = "{\"proxy_port\": 4000, \"offer_exit\": \"no\"}";
  WriteFile(File(), original);
  struct Case {
    std::string key;
    std::string value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"proxy_port", "5000", "no setting named \"proxy_port\""},
      {"session_user", "bob", "no setting named \"session_user\""},
      {"Offer_Exit", "yes", "no setting named \"Offer_Exit\""},
      {"offer_exit", "Yes", "setting offer_exit: \"Yes\" is not a value this build accepts"},
      {"language", "xx", "setting language: \"xx\" is not a value this build accepts"},
      {"local_user", "root;id",
       "setting local_user: \"root;id\" is not a value this build "
       "accepts"},
      {"local_user", "../../etc",
       "setting local_user: \"../../etc\" is not a value this build "
       "accepts"},
  };
  for (const Case& c : cases) {
    base::Error err = Write(Dir(), c.key, c.value);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(ReadFile(File()), original);
  }

  // A hand-edited file with a syntax error is never overwritten.
  const std::string broken = "{\"offer_exit\": \"no\",,}";
  WriteFile(File(), broken);
  base::Error err = Write(Dir(), "offer_exit", "yes");
  EXPECT_EQ(err.Message(), "parse " + File().string() +
                               ": invalid character ',' looking for beginning of object key "
                               "string");
  EXPECT_EQ(ReadFile(File()), broken);
  WriteFile(File(), "[]");
  err = Write(Dir(), "offer_exit", "yes");
  EXPECT_EQ(err.Message(),
            "parse " + File().string() +
                ": json: cannot unmarshal array into Go value of type map[string]interface {}");
  EXPECT_EQ(ReadFile(File()), "[]");
}

// Case variants of a key, and the old name of local_user, are the same setting to Load: a
// write replaces them, so removing a setting really removes it.
TEST_F(SettingsTest, WriteReplacesOtherSpellingsOfTheSameSetting) {
  WriteFile(File(), R"({"OFFER_EXIT": "yes", "Offer_exit": "yes", "offer_exits": "yes",
                        "session_user": "bob", "Local_User": "carol"})");
  ASSERT_FALSE(Write(Dir(), "offer_exit", ""));
  auto loaded = Load(Dir());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->settings.offer_exit);
  EXPECT_EQ(loaded->settings.local_user, "carol");

  ASSERT_FALSE(Write(Dir(), "local_user", ""));
  EXPECT_EQ(ReadFile(File()), "{\n  \"offer_exits\": \"yes\"\n}\n");
  loaded = Load(Dir());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->settings.local_user, "");
  EXPECT_TRUE(loaded->notes.empty());
}

// Where a hand-edited file spells another setting several ways, Load reads the last spelling in
// the file. The rewrite sorts the members, so it keeps only that spelling: writing one key must
// never change what another one reads.
TEST_F(SettingsTest, WriteKeepsWhatOtherSettingsRead) {
  WriteFile(File(), R"({"proxy_port": 3000, "Proxy_Port": 2000, "language": "en",
                        "LANGUAGE": "ko", "kill_switch": "no", "Kill_Switch": null,
                        "local_user": "alice", "unknown": 1, "UNKNOWN": 2})");
  const Loaded before = LoadText(ReadFile(File()));
  ASSERT_EQ(before.settings.proxy_port, 2000);
  ASSERT_EQ(before.settings.language, "ko");
  ASSERT_TRUE(before.settings.kill_switch);  // the later null spelling leaves it unset

  ASSERT_FALSE(Write(Dir(), "offer_files", "no"));
  auto after = Load(Dir());
  ASSERT_TRUE(after.has_value()) << after.error().Message();
  EXPECT_EQ(after->settings.proxy_port, 2000);
  EXPECT_EQ(after->settings.language, "ko");
  EXPECT_TRUE(after->settings.kill_switch);
  EXPECT_EQ(after->settings.local_user, "alice");
  EXPECT_FALSE(after->settings.offer_files);
  // Only the spellings nothing read are gone; unknown members stay as they were.
  EXPECT_EQ(ReadFile(File()),
            "{\n"
            "  \"Kill_Switch\": null,\n"
            "  \"LANGUAGE\": \"ko\",\n"
            "  \"Proxy_Port\": 2000,\n"
            "  \"UNKNOWN\": 2,\n"
            "  \"local_user\": \"alice\",\n"
            "  \"offer_files\": \"no\",\n"
            "  \"unknown\": 1\n"
            "}\n");
}

TEST_F(SettingsTest, ThreadsWritingAtOnceLoseNothing) {
  const std::vector<std::string> keys = {"exit_device", "exit_device_id", "local_user"};
  constexpr int kRounds = 30;
  std::vector<std::thread> threads;
  for (const std::string& key : keys) {
    threads.emplace_back([&, key] {
      for (int i = 1; i <= kRounds; ++i) EXPECT_FALSE(Write(Dir(), key, RoundValue(key, i)));
    });
  }
  for (auto& t : threads) t.join();
  auto loaded = Load(Dir());
  ASSERT_TRUE(loaded.has_value());
  for (const std::string& key : keys) {
    EXPECT_EQ(LoadedWord(loaded->settings, key), RoundValue(key, kRounds));
  }
}

// Writer processes share the file with one another and with a key none of them writes; each
// checks after every write that its own value is in place.
TEST_F(SettingsTest, ProcessesWritingAtOnceLoseNothing) {
  // The writes are flushed to disk; on a memory file system that costs nothing, so the test
  // measures turn-taking rather than a busy disk.
  fs::path root = ::testing::TempDir();
  if (access("/dev/shm", W_OK) == 0) root = "/dev/shm";
  const fs::path dir = root / base::Sprintf("settings-procs-%d", static_cast<int>(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  WriteFile(dir / "settings.json", R"({"kept": {"by": "nobody"}, "proxy_port": 4000})");

  const std::vector<std::string> keys = {"exit_device", "exit_device_id", "local_user"};
  constexpr int kRounds = 150;
  std::string self = fs::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), nullptr};
  std::vector<pid_t> pids;
  for (const std::string& key : keys) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
    env_strings.push_back(std::string(kWriterDirEnv) + "=" + dir.string());
    env_strings.push_back(std::string(kWriterKeyEnv) + "=" + key);
    env_strings.push_back(std::string(kWriterRoundsEnv) + "=" + std::to_string(kRounds));
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  auto loaded = Load(dir.string());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  for (const std::string& key : keys) {
    EXPECT_EQ(LoadedWord(loaded->settings, key), RoundValue(key, kRounds));
  }
  EXPECT_EQ(loaded->settings.proxy_port, 4000);
  EXPECT_NE(ReadFile(dir / "settings.json").find("\"kept\": {\n    \"by\": \"nobody\"\n  }"),
            std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vantrel::settings
