// The file access against real things: this machine's files in temporary folders, and other
// devices' files through the fake daemon's doors to a real vantrel-files or to a bare server
// whose answers a test chooses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <filesystem>
#include <fstream>

#include "base/eventually_test.h"
#include "base/http/server.h"
#include "base/io.h"
#include "base/json.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "internal/daemon/proxy/status.h"
#include "internal/filesrpc/files_server_testing.h"
#include "internal/filesrpc/filesrpc.h"
#include "internal/vpntui/app.h"
#include "internal/vpntui/vpntui_testing.h"
#include "tests/fakedaemon/fixture.h"

namespace vantrel::vpntui {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

base::Context bg() { return base::Background(); }

std::string TempDir() {
  char tmpl[] = "/tmp/vpnfiles_XXXXXX";
  return mkdtemp(tmpl);
}

void WriteFile(const std::string& path, size_t n) {
  std::ofstream(path, std::ios::binary) << std::string(n, 'x');
}

constexpr int64_t k2MB = 2 * 1048576;

// vantrel-files offering `home`, with its socket in a folder of its own.
class FileServer {
 public:
  explicit FileServer(const std::string& home)
      : config_(TempDir()), srv_(std::make_unique<filesrpc::testing::FilesServer>(config_, home)) {}
  ~FileServer() {
    srv_.reset();
    fs::remove_all(config_);
  }
  std::string socket() const { return srv_->socket(); }

 private:
  std::string config_;
  std::unique_ptr<filesrpc::testing::FilesServer> srv_;
};

// A server of the file link that answers every call with the text set for its method.
class BareServer {
 public:
  // `held`, when given, runs before each answer (a test holds the answer there).
  explicit BareServer(std::map<std::string, std::string> answers,
                      std::function<void()> held = nullptr)
      : dir_(TempDir()) {
    srv_ = base::http::Server::New([answers, held](base::http::ResponseWriter& w,
                                                   base::http::Request& r) {
      if (held) held();
      std::string body = r.body;
      if (r.body_reader) (void)base::ReadAll(*r.body_reader, &body, 1 << 20);
      auto doc = base::json::Parse(body);
      std::string method;
      if (doc) (void)base::json::Get(*doc, "method", &method);
      auto it = answers.find(method);
      (void)w.Write(it == answers.end() ? R"({"id":1,"error":"no such method"})" : it->second);
    });
    auto ln = base::net::Listen("unix", socket());
    EXPECT_TRUE(ln);
    if (ln) serve_ = base::Go("bare files", [this, l = *ln] { (void)srv_->Serve(l); });
  }
  ~BareServer() {
    (void)srv_->Close();
    serve_.Join();
    fs::remove_all(dir_);
  }
  std::string socket() const { return dir_ + "/bare.sock"; }

 private:
  std::string dir_;
  std::shared_ptr<base::http::Server> srv_;
  base::TaskHandle serve_;
};

TEST(LocalFiles, WorkWithTheDaemonGone) {
  const std::string dir = TempDir();
  auto files = newSocketFiles("/nonexistent/daemon.sock");
  WriteFile(dir + "/a.txt", 3);
  auto list = files->List(bg(), "local", dir, "");
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->path, dir);
  ASSERT_EQ(list->entries.size(), 1u);
  EXPECT_TRUE(files->Places(bg(), "local"));
  // A name with blanks is passed on; the answer is the trimmed name.
  auto made = files->Mkdir(bg(), "local", dir, "  sub ");
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(*made, "sub");
  EXPECT_TRUE(fs::is_directory(dir + "/sub"));
  auto renamed = files->Rename(bg(), "local", dir + "/sub", "other");
  ASSERT_TRUE(renamed) << renamed.error().Message();
  EXPECT_EQ(*renamed, "other");
  EXPECT_FALSE(files->Delete(bg(), "local", {dir + "/other"}, true));
  EXPECT_FALSE(fs::exists(dir + "/other"));
  // A local failure reads as "could not reach" with the local text.
  auto missing = files->List(bg(), "local", dir + "/none", "");
  ASSERT_FALSE(missing);
  vpntui_testing::UI ui;
  EXPECT_EQ(ui.a->filesWhy(missing.error()),
            "Could not reach that device: " + dir + "/none 를 못 열었다: open " + dir +
                "/none: no such file or directory");
  // Any other device needs the daemon.
  EXPECT_FALSE(files->List(bg(), "dev-nas", "/", ""));
  fs::remove_all(dir);
}

TEST(LocalFiles, ReadsAreBounded) {
  const std::string dir = TempDir();
  WriteFile(dir + "/exact.bin", k2MB);
  WriteFile(dir + "/over.bin", k2MB + 1);
  ASSERT_EQ(mkfifo((dir + "/x.txt").c_str(), 0600), 0);
  auto exact = readLocal(dir + "/exact.bin", k2MB);
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->size(), static_cast<size_t>(k2MB));
  auto over = readLocal(dir + "/over.bin", k2MB);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "over.bin: larger than 2 MB");
  // A FIFO fails at once instead of waiting for a writer.
  const auto t0 = std::chrono::steady_clock::now();
  auto fifo = readLocal(dir + "/x.txt", k2MB);
  ASSERT_FALSE(fifo);
  EXPECT_THAT(fifo.error().Message(), HasSubstr("not a regular file"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // A path without a slash names itself.
  EXPECT_FALSE(readLocal("no-such-file", 10));
  fs::remove_all(dir);
}

// Two devices of one snapshot reach two file servers; a third answers as a test chooses.
struct Remote {
  std::string home_nas = TempDir();
  std::string home_pi = TempDir();
  FileServer nas{home_nas};
  FileServer pi{home_pi};
  BareServer bare{{
      {"fs.mkdir", R"({"id":1,"result":{"path":"/x/made"}})"},
      {"fs.rename", R"({"id":1,"result":{"path":"/x/new"}})"},
      {"fs.list", R"({"id":1,"result":{"path":7}})"},
      {"fs.places", R"({"id":1,"result":[1]})"},
      {"fs.delete", R"({"id":1,"error":"지울 것이 없다"})"},
  }};
  std::unique_ptr<fakedaemon::Fixture> f;
  std::shared_ptr<Files> files;

  Remote() {
    fakedaemon::Options o;
    o.doors["dev-nas/files"] = nas.socket();
    o.doors["dev-pi/files"] = pi.socket();
    o.doors["dev-bare/files"] = bare.socket();
    f = std::make_unique<fakedaemon::Fixture>(fakedaemon::SampleSnapshot(), o);
    EXPECT_FALSE(f->err) << f->err.Message();
    files = newSocketFiles(f->Path());
  }
  ~Remote() {
    f.reset();
    fs::remove_all(home_nas);
    fs::remove_all(home_pi);
  }
};

TEST(RemoteFiles, EachDeviceThroughItsOwnDoor) {
  Remote r;
  WriteFile(r.home_nas + "/on-nas.txt", 1);
  WriteFile(r.home_pi + "/on-pi.txt", 1);
  auto places = r.files->Places(bg(), "dev-nas");
  ASSERT_TRUE(places) << places.error().Message();
  EXPECT_EQ(places->home, r.home_nas);
  for (const auto& [id, home, name] : {std::tuple{"dev-nas", r.home_nas, "on-nas.txt"},
                                       std::tuple{"dev-pi", r.home_pi, "on-pi.txt"}}) {
    auto l = r.files->List(bg(), id, "on-" + std::string(id).substr(4) + "/..", home);
    ASSERT_TRUE(l) << l.error().Message();
    ASSERT_EQ(l->entries.size(), 1u) << id;
    EXPECT_EQ(l->entries[0].name, name);
  }
  auto made = r.files->Mkdir(bg(), "dev-nas", r.home_nas, " fresh ");
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(*made, "fresh");
  EXPECT_TRUE(fs::is_directory(r.home_nas + "/fresh"));
  auto renamed = r.files->Rename(bg(), "dev-nas", r.home_nas + "/fresh", "ripe");
  ASSERT_TRUE(renamed) << renamed.error().Message();
  EXPECT_EQ(*renamed, "ripe");
  EXPECT_FALSE(r.files->Delete(bg(), "dev-nas", {r.home_nas + "/ripe"}, true));
  EXPECT_FALSE(fs::exists(r.home_nas + "/ripe"));
  // The far server's refusal is shown whole.
  auto outside = r.files->List(bg(), "dev-nas", r.home_nas + "/none", "");
  ASSERT_FALSE(outside);
  ASSERT_NE(filesrpc::AsFar(outside.error()), nullptr);
  vpntui_testing::UI ui;
  EXPECT_EQ(ui.a->filesWhy(outside.error()), outside.error().Message());
}

TEST(RemoteFiles, ReadsStopAtTheLimit) {
  Remote r;
  WriteFile(r.home_nas + "/exact.bin", k2MB);
  WriteFile(r.home_nas + "/over.bin", k2MB + 1);
  auto exact = r.files->Read(bg(), "dev-nas", r.home_nas + "/exact.bin", k2MB);
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->size(), static_cast<size_t>(k2MB));
  auto over = r.files->Read(bg(), "dev-nas", r.home_nas + "/over.bin", k2MB);
  ASSERT_FALSE(over);
  EXPECT_THAT(over.error().Message(), HasSubstr("larger than 2 MB"));
}

TEST(RemoteFiles, AnswersOfAnotherShape) {
  Remote r;
  // No "name": an empty name and no error.
  auto made = r.files->Mkdir(bg(), "dev-bare", "/x", "made");
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(*made, "");
  auto renamed = r.files->Rename(bg(), "dev-bare", "/x/old", "new");
  ASSERT_TRUE(renamed) << renamed.error().Message();
  EXPECT_EQ(*renamed, "");
  auto list = r.files->List(bg(), "dev-bare", "/", "");
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().Message(), StartsWith("the far list is not this protocol: "));
  auto places = r.files->Places(bg(), "dev-bare");
  ASSERT_FALSE(places);
  EXPECT_THAT(places.error().Message(), StartsWith("the far places are not this protocol: "));
  // A refusal of a delete is its error; its count is never read.
  base::Error del = r.files->Delete(bg(), "dev-bare", {"/x"}, false);
  ASSERT_TRUE(del);
  EXPECT_EQ(del.Message(), "지울 것이 없다");
}

TEST(RemoteFiles, ASlowDeviceDoesNotHoldUpAnother) {
  const std::string home = TempDir();
  FileServer nas(home);
  std::promise<void> open_gate;
  std::shared_future<void> gate = open_gate.get_future().share();
  std::atomic<bool> reached{false};
  BareServer slow({{"fs.places", R"({"id":1,"result":{"home":"/slow"}})"}}, [gate, &reached] {
    reached = true;
    gate.wait();
  });
  fakedaemon::Options o;
  o.doors["dev-nas/files"] = nas.socket();
  o.doors["dev-slow/files"] = slow.socket();
  fakedaemon::Fixture f(fakedaemon::SampleSnapshot(), o);
  ASSERT_FALSE(f.err) << f.err.Message();
  auto files = newSocketFiles(f.Path());
  auto held = std::async(std::launch::async, [&] { return files->Places(bg(), "dev-slow"); });
  // Whatever happens below, the held answer goes before the test's things are taken down.
  struct Opener {
    std::promise<void>& p;
    bool open = false;
    void Open() {
      if (!open) p.set_value();
      open = true;
    }
    ~Opener() { Open(); }
  } opener{open_gate};
  ASSERT_TRUE(base::testwait::Eventually([&] { return reached.load(); }));
  // While the slow device's answer is held, another device (and a first use of it, which makes
  // its client) is served.
  auto quick = std::async(std::launch::async, [&] { return files->List(bg(), "dev-nas", home, ""); });
  const bool in_time = quick.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  opener.Open();
  ASSERT_TRUE(in_time);
  EXPECT_TRUE(quick.get());
  auto slow_places = held.get();
  ASSERT_TRUE(slow_places) << slow_places.error().Message();
  EXPECT_EQ(slow_places->home, "/slow");
  fs::remove_all(home);
}

TEST(FilesWhy, OneWordingPerKindOfFailure) {
  Remote r;
  vpntui_testing::UI ui;
  struct Case {
    std::string door_word;  // the daemon's refusal of the door; "" for none
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"not-offered",
            "That device does not offer its files — turn it on in that device's settings"},
           {"not-admitted",
            "That device does not offer its files — turn it on in that device's settings"},
           {"not-up-yet", "There is no file server"},
           {"lost", "There is no file server"}}) {
    ASSERT_FALSE(r.f->daemon->SetScript(R"({"doors": {"files": ")" + c.door_word + R"("}})"));
    auto got = r.files->List(bg(), "dev-pi", "/", "");
    ASSERT_FALSE(got) << c.door_word;
    EXPECT_EQ(ui.a->filesWhy(got.error()), c.want) << c.door_word;
  }
  // A far refusal wrapped in context is still shown whole.
  base::Error far = base::MakeError<filesrpc::FarError>("no such folder", 0);
  base::Error wrapped = base::Errorf("listing: %w", far);
  EXPECT_EQ(ui.a->filesWhy(wrapped), "listing: no such folder");
  EXPECT_EQ(ui.a->filesWhy(base::Errorf("%w: x", proxy::ErrDoorLost)), "There is no file server");
  EXPECT_EQ(ui.a->filesWhy(base::NewError("boom")), "Could not reach that device: boom");
}

}  // namespace
}  // namespace vantrel::vpntui
