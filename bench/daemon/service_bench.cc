// The daemon as a service, with real processes on loopback:
// - SIGTERM to exit of a signed-in idle daemon run under a notify socket (as systemd runs it),
//   beside SIGTERM to exit of vantrel-files registered with it, in the same run;
// - a change of the console's session (a seat file in logind's form, watched through inotify) to
//   the stand-in host running in the new session, beside starting the same program directly.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "bench/daemon/bench_processes.h"
#include "base/http/client.h"
#include "base/http/test_peer.h"
#include "base/logger.h"
#include "base/proc/proc.h"
#include "internal/daemon/app/console.h"
#include "internal/daemon/app/rd_host.h"
#include "internal/daemon/client/client.h"
#include "internal/daemon/state/state.h"

extern char** environ;

using namespace vantrel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using benchdaemon::Started;

namespace {

constexpr int kStops = 10;
constexpr int kChanges = 20;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

std::string Summary(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return base::Sprintf("median %.1f ms, p90 %.1f ms (%d runs)", ms[ms.size() / 2],
                       ms[(ms.size() - 1) * 9 / 10], static_cast<int>(ms.size()));
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "service_bench: %s\n", what.c_str());
  return 1;
}

// The first report file of a stand-in host in `dir` that is not in `seen`.
bool NewReport(const std::string& dir, std::vector<std::string>& seen) {
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (!name.starts_with("host-") || name.ends_with(".tmp")) continue;
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    return true;
  }
  return false;
}

bool WaitReport(const std::string& dir, std::vector<std::string>& seen) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!NewReport(dir, seen)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

}  // namespace

int main() {
  for (const char* bin : {VANTREL_BIN, VANTREL_FILES_BIN, VANTREL_CONTROL_BIN, RD_STANDIN_BIN}) {
    if (access(bin, X_OK) != 0) {
      std::printf("skipped: %s is not built\n", bin);
      return 0;
    }
  }
  char tmpl[] = "/tmp/service_bench_XXXXXX";
  const std::string tmp = mkdtemp(tmpl);
  struct Cleanup {
    std::string dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{tmp};

  // --- SIGTERM to exit --------------------------------------------------------------------------
  base::http::testing::Peer server;
  const std::string url = benchdaemon::StartControl(server, VANTREL_CONTROL_BIN, tmp + "/control");
  if (url.empty()) return Fail("vantrel-control did not start");
  std::optional<std::string> token =
      benchdaemon::SignUp(url, "bench@example.com", "correct horse battery");
  if (!token) return Fail("sign-up failed");
  const std::string dir = tmp + "/state";
  state::State st;
  st.token = *token;
  if (base::Error err = state::Save(dir, st)) return Fail(err.Message());
  std::ofstream(dir + "/settings.json")
      << R"({"local_user": ")" << getpwuid(geteuid())->pw_name << R"("})";
  // The service manager's end of the notify socket; what arrives is not read.
  const std::string notify = tmp + "/notify";
  const int notify_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  notify.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (bind(notify_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail("cannot bind the notify socket");
  }
  const std::vector<std::string> env = {"VANTREL_SERVER_URL=" + url,
                                        "VANTREL_STUN_URL=stun:127.0.0.1:3478",
                                        "NOTIFY_SOCKET=" + notify};
  std::vector<double> daemon_ms, files_ms;
  for (int i = 0; i <= kStops; ++i) {
    Started d({VANTREL_BIN, "--config", dir, "--name", "bench"}, env);
    if (!d.ok() || !d.WaitFor("signaling: connected")) return Fail("the daemon did not sign in");
    Started files({VANTREL_FILES_BIN, "--config", dir}, env);
    if (!files.ok() || !files.WaitFor("register: told the daemon")) {
      return Fail("vantrel-files did not register with the daemon");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // idle
    const auto [f_ms, f_status] = files.TimedStop();
    const auto [d_ms, d_status] = d.TimedStop();
    if (d_status != 0) return Fail("the daemon did not stop cleanly on SIGTERM");
    if (i == 0) continue;  // the first run made the identity
    daemon_ms.push_back(d_ms);
    files_ms.push_back(f_ms);
    char drain[4096];
    while (recv(notify_fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
  }
  close(notify_fd);

  // --- A change of the console's session --------------------------------------------------------
  const std::string bin = tmp + "/bin", reports = tmp + "/reports", seat = tmp + "/seat0";
  fs::create_directories(bin);
  fs::create_directories(reports);
  fs::permissions(tmp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(reports, fs::perms::all);
  std::ofstream(bin + "/vantrel") << "";
  fs::copy_file(RD_STANDIN_BIN, bin + "/vantrel-rd");
  // As root the host runs as nobody, as it would for a person at the screen; else as ourselves.
  const uid_t uid = geteuid() == 0 ? 65534 : geteuid();
  auto setSeat = [&](const std::string& session) {
    std::ofstream(seat + ".new") << "ACTIVE=" << session << "\nACTIVE_UID=" << uid << "\n";
    fs::rename(seat + ".new", seat);
  };
  setSeat("");
  app::UseSeatFile(seat);
  std::function<void()> unwatch = app::WatchConsole();
  std::function<void()> stop = app::summonDoorServers(
      {tmp + "/daemon.sock", reports, "", base::Logger(), bin + "/vantrel"});
  std::vector<std::string> seen;
  std::vector<double> change_ms, direct_ms;
  for (int i = 0; i < kChanges; ++i) {
    const auto t0 = Clock::now();
    setSeat(base::Sprintf("c%d", i + 1));
    if (!WaitReport(reports, seen)) return Fail("the host did not start after a seat change");
    change_ms.push_back(Millis(Clock::now() - t0));
  }
  stop();
  unwatch();
  app::killRD(bin + "/vantrel-rd");
  app::UseSeatFile("");
  for (int i = 0; i < kChanges; ++i) {
    const auto t0 = Clock::now();
    base::proc::DetachedOptions o;
    if (geteuid() == 0) o.user = uid;
    auto started = base::proc::SpawnDetached(
        {bin + "/vantrel-rd", "--daemon-socket=" + tmp + "/daemon.sock", "--state-dir=" + reports},
        o);
    if (!started) return Fail("the host did not start: " + started.error().Message());
    if (!WaitReport(reports, seen)) return Fail("the directly started host did not report");
    direct_ms.push_back(Millis(Clock::now() - t0));
    (void)started->Kill(SIGKILL);
    (void)started->Wait();
  }

  std::printf("SIGTERM to exit, signed-in idle daemon under a notify socket: %s\n",
              Summary(daemon_ms).c_str());
  std::printf("  reference, vantrel-files registered with it, same run: %s\n",
              Summary(files_ms).c_str());
  std::printf("seat change to the stand-in host running in the new session: %s\n",
              Summary(change_ms).c_str());
  std::printf("  reference, the same program started directly as the same user: %s\n",
              Summary(direct_ms).c_str());
  std::printf(
      "note: a signed-in idle daemon stops in %.1f ms at the median (vantrel-files: %.1f ms); a "
      "seat change brings the host up in the new session in %.1f ms, which ends the old host "
      "first (a direct start: %.1f ms)\n",
      Median(daemon_ms), Median(files_ms), Median(change_ms), Median(direct_ms));
  return 0;
}
