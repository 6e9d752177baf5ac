#include "internal/daemon/state/state.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/error.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

// While set, readdir in this test binary reports every entry's type as unknown, as some file
// systems do, and first removes the entry of that name, as a concurrent Forget would between the
// listing and a look at the entry.
std::atomic<bool> g_readdir_unknown_types{false};
std::string g_readdir_vanish;

extern "C" struct dirent* readdir(DIR* d) {
  using Fn = struct dirent* (*)(DIR*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "readdir"));
  struct dirent* ent = real(d);
  if (ent != nullptr && g_readdir_unknown_types) {
    ent->d_type = DT_UNKNOWN;
    if (g_readdir_vanish == ent->d_name) unlinkat(dirfd(d), ent->d_name, 0);
  }
  return ent;
}

namespace vantrel::state {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kSecret = "tok-7f3a9c-very-secret-bearer";

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "state_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = (fs::path(root_) / "state").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void WriteAll(const std::string& path, std::string_view data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  std::string Accounts() const { return dir_ + "/accounts"; }
  State Session() const {
    base::Result<Loaded> l = Load(dir_);
    EXPECT_TRUE(l.has_value()) << l.error().Message();
    return l ? l->state : State{};
  }

  std::string root_;
  std::string dir_;
};

State Signed(std::string email, std::string token, std::string device_id = "") {
  State s;
  s.email = std::move(email);
  s.token = std::move(token);
  s.device_id = std::move(device_id);
  return s;
}

TEST_F(StateTest, LoadWithoutFileOrTokenIsSignedOut) {
  base::Result<Loaded> none = Load(dir_);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_token);
  EXPECT_EQ(none->state, State{});

  WriteAll(Path(dir_), R"({"token":"","device_id":"d1","email":"a@x.org"})");
  base::Result<Loaded> empty_token = Load(dir_);
  ASSERT_TRUE(empty_token);
  EXPECT_FALSE(empty_token->has_token);
  EXPECT_EQ(empty_token->state.device_id, "d1");
  EXPECT_EQ(empty_token->state.email, "a@x.org");
}

// The file layout is what other programs read: two-space indent, members in order, empty ones
// left out, no line feed at the end. Files are 0600 in folders made 0700.
TEST_F(StateTest, SaveWritesTheFileLayoutPrivately) {
  State s = Signed("a@x.org", std::string(kSecret), "dev-1");
  s.name = "laptop <1>";
  ASSERT_TRUE(Save(dir_, s).ok());
  EXPECT_EQ(ReadAll(Path(dir_)),
            "{\n  \"token\": \"tok-7f3a9c-very-secret-bearer\",\n  \"device_id\": \"dev-1\",\n"
            "  \"email\": \"a@x.org\",\n  \"name\": \"laptop \\u003c1\\u003e\"\n}");
  EXPECT_EQ(Mode(Path(dir_)), 0600);
  EXPECT_EQ(Mode(dir_), 0700);
  EXPECT_EQ(Session(), s);

  ASSERT_TRUE(Save(dir_, State{}).ok());
  EXPECT_EQ(ReadAll(Path(dir_)), "{\n  \"token\": \"\"\n}");

  State saved = Signed("b@x.org", "t2", "dev-2");
  saved.exit = {.device = "gw", .on = true};
  saved.device_name = "box";
  ASSERT_TRUE(Stash(dir_, saved).ok());
  EXPECT_EQ(ReadAll(AccountPath(dir_, "b@x.org")),
            "{\n  \"token\": \"t2\",\n  \"device_id\": \"dev-2\",\n  \"email\": \"b@x.org\",\n"
            "  \"exit\": {\n    \"device\": \"gw\",\n    \"on\": true\n  },\n"
            "  \"device_name\": \"box\"\n}");
  EXPECT_EQ(Mode(AccountPath(dir_, "b@x.org")), 0600);
  EXPECT_EQ(Mode(Accounts()), 0700);
}

TEST_F(StateTest, LoadMatchesMembersAsGoDoes) {
  WriteAll(Path(dir_), R"({"TOKEN":"t","Device_ID":"d","email":null,"extra":[1,2],)"
                       R"("exit":{"Device":"gw","on":true},"device_name":"n"})");
  base::Result<Loaded> l = Load(dir_);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_TRUE(l->has_token);
  State want = Signed("", "t", "d");
  want.exit = {.device = "gw", .on = true};
  want.device_name = "n";
  EXPECT_EQ(l->state, want);

  // Go assigns every member that matches a field in the file's order, so where the same name
  // comes twice in different cases the later one in the file is the one kept.
  WriteAll(Path(dir_), R"({"token":"first","TOKEN":"second","exit":{"on":false,"ON":true}})");
  l = Load(dir_);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->state.token, "second");
  EXPECT_TRUE(l->state.exit.on);
  WriteAll(Path(dir_), R"({"Email":"b@x.org","email":"a@x.org"})");
  l = Load(dir_);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->state.email, "a@x.org");
  // A null leaves the field as the member before it set it.
  WriteAll(Path(dir_), R"({"Token":"a","TOKEN":"b","token":null})");
  l = Load(dir_);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_TRUE(l->has_token);
  EXPECT_EQ(l->state.token, "b");
}

// A damaged session or account file must not carry its token into the error text that the
// daemon logs when it stops on it.
TEST_F(StateTest, ParseErrorsNeverQuoteTheToken) {
  const std::string t(kSecret);
  const std::vector<std::string> files = {
      R"({"token":")" + t + R"(" "email":"a@x.org"})",
      R"({"token":")" + t + R"(","email":)" + t + "}",
      R"({"token":")" + t + "\x01\"}",
      R"({"token":")" + t + R"(","email":5})",
      R"({"token":")" + t + R"(","exit":")" + t + R"("})",
      R"([")" + t + R"("])",
      R"({"token":")" + t,
      R"({"token":)" + t + "}",
  };
  for (const std::string& body : files) {
    SCOPED_TRACE(body);
    WriteAll(Path(dir_), body);
    base::Result<Loaded> l = Load(dir_);
    ASSERT_FALSE(l);
    EXPECT_THAT(l.error().Message(), HasSubstr("parse state: "));
    EXPECT_THAT(l.error().Message(), Not(HasSubstr("tok-")));

    fs::remove(Path(dir_));
    const std::string account = AccountPath(dir_, "c@x.org");
    WriteAll(account, body);
    base::Result<std::vector<State>> list = state::Accounts(dir_);
    ASSERT_FALSE(list);
    EXPECT_THAT(list.error().Message(), HasSubstr("parse saved account " + AccountKey("c@x.org")));
    EXPECT_THAT(list.error().Message(), Not(HasSubstr("tok-")));
    base::Result<State> swapped = Swap(dir_, "c@x.org", {});
    ASSERT_FALSE(swapped);
    EXPECT_THAT(swapped.error().Message(), Not(HasSubstr("tok-")));
    fs::remove(account);
  }
}

TEST_F(StateTest, FailureTexts) {
  // A state directory that is a file cannot be created.
  WriteAll(root_ + "/plain", "x");
  const std::string bad = root_ + "/plain/state";
  EXPECT_THAT(Save(bad, State{}).Message(),
              HasSubstr("create config directory: mkdir " + root_ + "/plain: not a directory"));
  EXPECT_THAT(Stash(bad, Signed("a@x.org", "t")).Message(), HasSubstr("create config directory: "));

  // session.json that is a folder cannot be read.
  fs::create_directories(Path(dir_));
  base::Result<Loaded> l = Load(dir_);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "read state: read " + Path(dir_) + ": is a directory");
  EXPECT_THAT(Clear(dir_).Message(), HasSubstr("read state: "));
  fs::remove(Path(dir_));

  // An accounts entry that is a file blocks the folder.
  WriteAll(Accounts(), "x");
  EXPECT_THAT(Stash(dir_, Signed("a@x.org", "t")).Message(),
              HasSubstr("create saved accounts directory: mkdir " + Accounts()));
  base::Result<std::vector<State>> list = state::Accounts(dir_);
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().Message(), HasSubstr("read saved accounts: "));
}

TEST_F(StateTest, ClearKeepsTheRegistration) {
  EXPECT_TRUE(Clear(dir_).ok());  // no file at all

  ASSERT_TRUE(Save(dir_, Signed("a@x.org", "t", "dev-1")).ok());
  ASSERT_TRUE(Clear(dir_).ok());
  EXPECT_EQ(ReadAll(Path(dir_)), "{\n  \"token\": \"\",\n  \"device_id\": \"dev-1\"\n}");
  base::Result<Loaded> l = Load(dir_);
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->has_token);

  ASSERT_TRUE(Save(dir_, Signed("a@x.org", "t")).ok());
  ASSERT_TRUE(Clear(dir_).ok());
  EXPECT_FALSE(fs::exists(Path(dir_)));
  EXPECT_TRUE(fs::exists(Path(dir_) + ".lock"));
}

TEST_F(StateTest, StashKeysByTheFoldedEmail) {
  EXPECT_TRUE(base::Is(Stash(dir_, Signed("   ", "t")), ErrNoEmail));
  EXPECT_FALSE(fs::exists(dir_));  // nothing written, not even the lock

  EXPECT_EQ(AccountKey("Ann@X.org "), AccountKey("ann@x.org"));
  EXPECT_EQ(AccountKey("ann@x.org").size(), 16u);
  EXPECT_EQ(AccountKey(""), "e3b0c44298fc1c14");  // SHA-256 of nothing

  State first = Signed("Ann@X.org ", "t1");
  first.name = "chosen name";
  ASSERT_TRUE(Stash(dir_, first).ok());
  ASSERT_TRUE(Stash(dir_, Signed("ann@x.org", "t2")).ok());
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(Accounts())) {
    files.push_back(e.path().filename().string());
  }
  EXPECT_THAT(files, ElementsAre(AccountKey("ann@x.org") + ".json"));
  base::Result<std::vector<State>> list = state::Accounts(dir_);
  ASSERT_TRUE(list);
  EXPECT_THAT(*list, ElementsAre(Signed("ann@x.org", "t2")));

  // A saved account never holds the chosen name.
  ASSERT_TRUE(Stash(dir_, first).ok());
  EXPECT_THAT(ReadAll(AccountPath(dir_, "ann@x.org")), Not(HasSubstr("name")));
}

TEST_F(StateTest, AccountsListsOtherSavedAccountsSorted) {
  base::Result<std::vector<State>> none = state::Accounts(dir_);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(Save(dir_, Signed("Me@x.org", "t0")).ok());
  for (const char* email : {"zed@x.org", "Bob@x.org", "alice@x.org", " me@X.org"}) {
    ASSERT_TRUE(Stash(dir_, Signed(email, "t")).ok());
  }
  WriteAll(Accounts() + "/noemail.json", R"({"token":"t"})");
  WriteAll(Accounts() + "/upper.JSON", "not json");
  WriteAll(Accounts() + "/notes.txt", "not json");
  fs::create_directories(Accounts() + "/sub.json");
  // What a concurrent Forget leaves behind between the listing and the read: no file.
  fs::create_symlink(Accounts() + "/gone", Accounts() + "/gone.json");

  base::Result<std::vector<State>> list = state::Accounts(dir_);
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> emails;
  for (const State& s : *list) emails.push_back(s.email);
  EXPECT_THAT(emails, ElementsAre("alice@x.org", "Bob@x.org", "zed@x.org"));

  WriteAll(Accounts() + "/broken.json", "{");
  list = state::Accounts(dir_);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(),
            "parse saved account broken.json: unexpected end of JSON input");

  // A name that is nothing but the suffix is read like any other.
  fs::remove(Accounts() + "/broken.json");
  WriteAll(Accounts() + "/.json", "{");
  list = state::Accounts(dir_);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "parse saved account .json: unexpected end of JSON input");
  WriteAll(Accounts() + "/.json", R"({"token":"t","email":"dot@x.org"})");
  list = state::Accounts(dir_);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->size(), 4u);

  fs::remove(Accounts() + "/.json");
  WriteAll(Path(dir_), "{");
  list = state::Accounts(dir_);
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().Message(), HasSubstr("parse state: "));
}

// Where the folder does not tell entry types, each entry is looked at on its own; one that is
// gone by then is no longer saved, and neither that look nor its failure ends the listing.
TEST_F(StateTest, AccountsWithoutEntryTypes) {
  for (const char* email : {"a@x.org", "b@x.org", "c@x.org"}) {
    ASSERT_TRUE(Stash(dir_, Signed(email, "t")).ok());
  }
  fs::create_directories(Accounts() + "/sub.json");
  g_readdir_vanish = AccountKey("b@x.org") + ".json";
  g_readdir_unknown_types = true;
  base::Result<std::vector<State>> list = state::Accounts(dir_);
  g_readdir_unknown_types = false;
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> emails;
  for (const State& s : *list) emails.push_back(s.email);
  EXPECT_THAT(emails, ElementsAre("a@x.org", "c@x.org"));
  EXPECT_FALSE(fs::exists(AccountPath(dir_, "b@x.org")));
}

// A FIFO among the saved accounts would hang the listing in its open: it fails at once instead.
TEST_F(StateTest, AccountsRefusesAFileThatIsNotRegular) {
  ASSERT_TRUE(Stash(dir_, Signed("a@x.org", "t")).ok());
  const std::string fifo = Accounts() + "/0000000000000000.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  base::Result<std::vector<State>> list = state::Accounts(dir_);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "read saved account: open " + fifo + ": not a regular file");
}

TEST_F(StateTest, SwapPutsTheAccountInUseAside) {
  State work = Signed("work@x.org", "tw", "dev-w");
  work.exit = {.device = "office-gw", .on = true};
  work.device_name = "work-laptop";
  ASSERT_TRUE(Stash(dir_, work).ok());

  State home = Signed("home@x.org", "th", "dev-h");
  home.name = "chosen";
  ASSERT_TRUE(Save(dir_, home).ok());

  // No saved file for the address: nothing changes.
  base::Result<State> missing = Swap(dir_, "nobody@x.org", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNoAccount));
  EXPECT_EQ(Session(), home);

  base::Result<State> got =
      Swap(dir_, " WORK@x.org", Aside{.exit = {.device = "home-gw"}, .device_name = "home-pc"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, work);  // as saved, with its exit and device name

  State in_use = work;
  in_use.exit = {};
  in_use.device_name.clear();
  EXPECT_EQ(Session(), in_use);
  EXPECT_FALSE(fs::exists(AccountPath(dir_, "work@x.org")));

  base::Result<std::vector<State>> list = state::Accounts(dir_);
  ASSERT_TRUE(list);
  State home_aside = Signed("home@x.org", "th", "dev-h");
  home_aside.exit = {.device = "home-gw"};
  home_aside.device_name = "home-pc";
  EXPECT_THAT(*list, ElementsAre(home_aside));

  // And back again.
  got = Swap(dir_, "home@x.org", Aside{.exit = work.exit, .device_name = work.device_name});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, home_aside);
  list = state::Accounts(dir_);
  ASSERT_TRUE(list);
  EXPECT_THAT(*list, ElementsAre(work));
}

TEST_F(StateTest, SwapFromASignedOutSessionSavesNothing) {
  ASSERT_TRUE(Stash(dir_, Signed("work@x.org", "tw", "dev-w")).ok());
  ASSERT_TRUE(Save(dir_, Signed("old@x.org", "", "dev-o")).ok());
  base::Result<State> got = Swap(dir_, "work@x.org", Aside{.exit = {}, .device_name = "ignored"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Session(), Signed("work@x.org", "tw", "dev-w"));
  EXPECT_FALSE(fs::exists(AccountPath(dir_, "old@x.org")));
  EXPECT_TRUE(fs::is_empty(Accounts()));
}

TEST_F(StateTest, SwapRefusesAFileOfAnotherEmail) {
  // A file under the key of one address that holds another address is not that account.
  WriteAll(AccountPath(dir_, "a@x.org"), R"({"token":"t","email":"b@x.org"})");
  ASSERT_TRUE(Save(dir_, Signed("me@x.org", "tm")).ok());
  base::Result<State> got = Swap(dir_, "a@x.org", {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrNoAccount));
  EXPECT_EQ(Session(), Signed("me@x.org", "tm"));
  EXPECT_FALSE(fs::exists(AccountPath(dir_, "me@x.org")));
}

TEST_F(StateTest, ForgetNeverForgetsTheAccountInUse) {
  ASSERT_TRUE(Save(dir_, Signed("me@x.org", "tm")).ok());
  ASSERT_TRUE(Stash(dir_, Signed("other@x.org", "to")).ok());
  // A stale saved copy of the account in use goes, but the answer is still no.
  ASSERT_TRUE(Stash(dir_, Signed("me@x.org", "stale")).ok());

  EXPECT_TRUE(base::Is(Forget(dir_, "ME@x.org"), ErrNoAccount));
  EXPECT_FALSE(fs::exists(AccountPath(dir_, "me@x.org")));
  EXPECT_EQ(Session(), Signed("me@x.org", "tm"));

  EXPECT_TRUE(Forget(dir_, "Other@x.org ").ok());
  EXPECT_FALSE(fs::exists(AccountPath(dir_, "other@x.org")));
  EXPECT_TRUE(base::Is(Forget(dir_, "other@x.org"), ErrNoAccount));
}

// Readers take no lock: the atomic replacement must show them whole files only.
TEST_F(StateTest, LoadDuringSavesSeesWholeFiles) {
  const State a = Signed("a@x.org", std::string(4000, 'a'), "dev-a");
  const State b = Signed("b@x.org", std::string(9000, 'b'), "dev-b");
  ASSERT_TRUE(Save(dir_, a).ok());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(Save(dir_, i % 2 ? a : b).ok());
    stop = true;
  });
  int loads = 0;
  while (!stop) {
    base::Result<Loaded> l = Load(dir_);
    ASSERT_TRUE(l) << l.error().Message();
    ASSERT_TRUE(l->state == a || l->state == b);
    ++loads;
  }
  writer.join();
  EXPECT_GT(loads, 0);
}

}  // namespace
}  // namespace vantrel::state
