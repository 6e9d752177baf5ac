// The lab test's window on host a (tests/lab/sesslink_e2e_test.sh): its link to device b goes
// through a's daemon and the door "sess" to b's vantrel-sess. It opens a shell there, asks b's
// server (on its own socket, as b's tray would) to hand over to the same binary, checks that the
// link comes back with again and the same shell, times keystrokes through the link beside a bare
// session link over the same door, then says "cut" and waits for the link to be lost.
//
//   gui_lab_sesslink DAEMON_RUN_DIR DEVICE FAR_SESS_SOCKET FAR_SESS_EXE KEYS
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "internal/config/config.h"
#include "internal/daemon/ipc/door.h"
#include "internal/gui/log.h"
#include "tests/gui/keystroke_probe.h"

namespace vantrel::gui {
namespace {

void say(const std::string& line) {
  std::cout << line << std::endl;
}
[[noreturn]] void fail(const std::string& why) {
  say("error " + why);
  exit(1);
}
template <typename F>
bool within(std::chrono::seconds limit, F&& f) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

int run(int argc, char** argv) {
  if (argc != 6) fail("usage: gui_lab_sesslink DAEMON_RUN_DIR DEVICE FAR_SESS_SOCKET FAR_SESS_EXE KEYS");
  const std::string run_dir = argv[1], dev = argv[2], far_sock = argv[3], far_exe = argv[4];
  const int keys = atoi(argv[5]);
  // The daemon's socket where the app window looks for it; the per-user folder a fresh one.
  char tmpl[] = "/tmp/gui_lab_XXXXXX";
  const std::string root = mkdtemp(tmpl);
  std::filesystem::create_directories(root + "/machine/run");
  std::filesystem::create_directory_symlink(run_dir, root + "/machine/run/vantrel");
  config::SetMachineRootForTesting(root + "/machine");
  setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
  std::filesystem::create_directories(root + "/state/vantrel");
  OpenLog();

  int code = 0;
  {
    probe::Window w(1);
    rpcAnswer opened = w.call("sess.open", dev, {R"({"cols":80,"rows":24})"});
    if (!opened) fail("sess.open: " + opened.error().Message());
    const std::string sid = base::json::Parse(*opened)->at("id").get<std::string>();
    const std::string watch = base::Sprintf(R"([{"sid":%q,"cols":80,"rows":24}])", sid);
    if (!w.call("sess.watch", dev, {watch})) fail("sess.watch");
    // The far device's sessLink events only (the local link has no server here).
    auto farLinks = [&] {
      std::vector<std::string> out;
      for (const std::string& l : w.links()) {
        if (l.starts_with(dev + " ")) out.push_back(l);
      }
      return out;
    };
    say("links " + base::json::Quote(farLinks().empty() ? "" : farLinks().back()));

    // The shell shows its pid after a marker of its own each time, so that neither the
    // command's echo nor an earlier answer on the screen is taken for it.
    auto pidNow = [&](int n) -> int {
      w.frames.clear();
      if (!w.key(dev, sid, base::Sprintf("echo PID%d=$$\r", n))) return 0;
      const std::regex re(base::Sprintf("PID%d=([0-9]+)", n));
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < until) {
        const std::string text = w.frames.waitText(base::Sprintf("PID%d=", n), std::chrono::seconds(1));
        std::smatch m;
        if (std::regex_search(text, m, re)) return std::stoi(m[1]);
      }
      return 0;
    };
    const int pid = pidNow(1);
    if (pid == 0) fail("the shell on the far side never showed its pid");
    say(base::Sprintf("shell %d", pid));

    // The hand-over, asked of b's server on its own socket.
    auto tray = sessrpc::Dial(far_sock);
    if (!tray) fail(tray.error().Message());
    const size_t before = farLinks().size();
    auto asked = (*tray)->Call("sess.reexec", {base::json::Quote(far_exe)});
    if (!asked) fail("sess.reexec: " + asked.error().Message());
    if (!within(std::chrono::seconds(30), [&] { return farLinks().size() > before; })) {
      fail("the link did not come back after the hand-over");
    }
    // Anything said in the comeback window would come before the link is up again.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    say("after-handover " + base::json::Quote(farLinks()[before]));
    say(base::Sprintf("link-events %d", farLinks().size() - before));
    if (!w.call("sess.watch", dev, {watch})) fail("sess.watch after the hand-over");
    say(base::Sprintf("same-shell %d", pidNow(2)));

    // Keystrokes: through the window's link, and over a bare session link on the same door.
    if (!w.key(dev, sid, probe::kEchoLoop)) fail("the echo loop was not typed");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto conn = ipc::OpenDoor(ctx, run_dir + "/daemon.sock", dev, "sess");
    if (!conn) fail("the bare door: " + conn.error().Message());
    std::shared_ptr<sessrpc::Client> bare = sessrpc::NewClient(*conn);
    probe::Frames bare_frames;
    std::thread reader([&] {
      while (auto p = bare->Pushes()->Recv()) {
        if (p->name == "sess") bare_frames.add(p->payload);
      }
    });
    if (!bare->Call("sess.watch", {watch})) fail("the bare link's sess.watch");
    std::vector<double> via_link, via_bare;
    for (int block = 0; block < 4; ++block) {
      auto l = probe::rounds(
          keys / 4, [&](char k) { return w.key(dev, sid, std::string(1, k)); }, w.frames);
      auto b = probe::rounds(
          keys / 4,
          [&](char k) {
            return !bare->Post("sess.key", {base::json::Quote(sid), base::json::Quote(std::string(1, k))});
          },
          bare_frames);
      if (l.empty() || b.empty()) fail("a keystroke's frame never came");
      via_link.insert(via_link.end(), l.begin(), l.end());
      via_bare.insert(via_bare.end(), b.begin(), b.end());
    }
    say("keystroke-link " + probe::summary(via_link));
    say("keystroke-bare " + probe::summary(via_bare));
    // The answer alone, without the server's frame pacing.
    std::vector<double> answer_link, answer_bare;
    for (int block = 0; block < 4; ++block) {
      auto l = probe::timed(keys / 4, [&](char k) { return w.keyAnswered(dev, sid, std::string(1, k)); });
      auto b = probe::timed(keys / 4, [&](char k) {
        return bare->Call("sess.key", {base::json::Quote(sid), base::json::Quote(std::string(1, k))})
            .has_value();
      });
      if (l.empty() || b.empty()) fail("a keystroke was not answered");
      answer_link.insert(answer_link.end(), l.begin(), l.end());
      answer_bare.insert(answer_bare.end(), b.begin(), b.end());
    }
    say("answer-link " + probe::summary(answer_link));
    say("answer-bare " + probe::summary(answer_bare));
    (void)bare->Close();
    reader.join();
    cancel();

    // The tunnel goes: the script stops b's daemon once it reads this.
    const size_t at_cut = farLinks().size();
    say("cut");
    if (!within(std::chrono::seconds(90), [&] { return farLinks().size() > at_cut; })) {
      fail("the link was not lost with the tunnel");
    }
    say("after-cut " + base::json::Quote(farLinks()[at_cut]));
  }
  CloseLog();
  std::filesystem::remove_all(root);
  say("done");
  return code;
}

}  // namespace
}  // namespace vantrel::gui

int main(int argc, char** argv) { return vantrel::gui::run(argc, argv); }
