// A keystroke's round trip from the app window's bridge through its session link to a real
// vantrel-sess on this machine and the frame back into a page event, beside a bare session link
// (Dial, sess.watch, Post of sess.key) to the same session in the same run, in alternating blocks;
// then the keystroke's answer alone (no frame pacing) beside the bare link's Call.
// The same figure through a tunnel comes from the lab test tests/lab/sesslink_e2e_test.sh (run
// by the bench wrapper sesslink_lab_bench).
//
//   gui_sesslink_bench [KEYS]   (400 unless given)
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include "base/json.h"
#include "base/proc/proc.h"
#include "internal/gui/log.h"
#include "tests/gui/keystroke_probe.h"

namespace vantrel::gui {
namespace {

int run(int argc, char** argv) {
  const int keys = argc > 1 && argv[1][0] != '-' ? atoi(argv[1]) : 400;
  char tmpl[] = "/tmp/gui_sesslink_bench_XXXXXX";
  const std::string root = mkdtemp(tmpl);
  const std::string dir = root + "/state/vantrel";
  std::filesystem::create_directories(dir);
  chmod(dir.c_str(), 0700);
  setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
  setenv("HOME", root.c_str(), 1);

  base::proc::DetachedOptions o;
  const int err = open((root + "/sess.err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  o.stderr_fd = err;
  auto server = base::proc::SpawnDetached(
      {VANTREL_SESS_BIN, "--config", dir, "--daemon-socket", "/nonexistent/daemon.sock"}, o);
  close(err);
  if (!server) {
    std::cerr << "could not start vantrel-sess: " << server.error().Message() << "\n";
    return 1;
  }
  for (int i = 0; i < 500 && !sessrpc::Dial(dir + "/sess.sock"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int code = 0;
  {
    probe::Window w(1);
    const std::string dev = "local";
    rpcAnswer opened = w.call("sess.open", dev, {R"({"cols":80,"rows":24})"});
    if (!opened) {
      std::cerr << "sess.open: " << opened.error().Message() << "\n";
      code = 1;
    } else {
      const std::string sid = base::json::Parse(*opened)->at("id").get<std::string>();
      const std::string watch = base::Sprintf(R"([{"sid":%q,"cols":80,"rows":24}])", sid);
      (void)w.call("sess.watch", dev, {watch});
      (void)w.key(dev, sid, probe::kEchoLoop);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));

      auto bare = sessrpc::Dial(dir + "/sess.sock");
      std::shared_ptr<sessrpc::Client> c = std::move(*bare);
      probe::Frames frames;
      std::thread reader([&] {
        while (auto p = c->Pushes()->Recv()) {
          if (p->name == "sess") frames.add(p->payload);
        }
      });
      (void)c->Call("sess.watch", {watch});
      std::vector<double> via_link, via_bare;
      for (int block = 0; block < 4 && code == 0; ++block) {
        auto l = probe::rounds(
            keys / 4, [&](char k) { return w.key(dev, sid, std::string(1, k)); }, w.frames);
        auto b = probe::rounds(
            keys / 4,
            [&](char k) {
              return !c->Post("sess.key", {base::json::Quote(sid),
                                           base::json::Quote(std::string(1, k))});
            },
            frames);
        if (l.empty() || b.empty()) {
          std::cerr << "a keystroke's frame never came\n";
          code = 1;
        }
        via_link.insert(via_link.end(), l.begin(), l.end());
        via_bare.insert(via_bare.end(), b.begin(), b.end());
      }
      // The answer alone, without the server's frame pacing.
      std::vector<double> answer_link, answer_bare;
      for (int block = 0; block < 4 && code == 0; ++block) {
        auto l = probe::timed(keys / 4,
                              [&](char k) { return w.keyAnswered(dev, sid, std::string(1, k)); });
        auto b = probe::timed(keys / 4, [&](char k) {
          return c->Call("sess.key", {base::json::Quote(sid), base::json::Quote(std::string(1, k))})
              .has_value();
        });
        if (l.empty() || b.empty()) {
          std::cerr << "a keystroke was not answered\n";
          code = 1;
        }
        answer_link.insert(answer_link.end(), l.begin(), l.end());
        answer_bare.insert(answer_bare.end(), b.begin(), b.end());
      }
      (void)c->Close();
      reader.join();
      std::cout << "keystroke to its frame, this machine's vantrel-sess (median / p99 / worst)\n"
                << "  bridge -> session link -> server -> page event   " << probe::summary(via_link)
                << "\n"
                << "  ceiling: bare session link (Post, push)         " << probe::summary(via_bare)
                << "\n"
                << "keystroke to its answer (no frame pacing)\n"
                << "  bridge -> session link -> server -> page script  "
                << probe::summary(answer_link) << "\n"
                << "  ceiling: bare session link (Call)               " << probe::summary(answer_bare)
                << "\n";
    }
  }
  kill(server->Pid(), SIGTERM);
  (void)server->Wait();
  std::filesystem::remove_all(root);
  return code;
}

}  // namespace
}  // namespace vantrel::gui

int main(int argc, char** argv) { return vantrel::gui::run(argc, argv); }
