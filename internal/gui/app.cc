#include "internal/gui/app.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/task.h"
#include "internal/appwindow/appwindow.h"
#include "internal/config/config.h"
#include "internal/daemon/outside/outside.h"
#include "internal/doorsock/doorsock.h"
#include "internal/gui/bridge.h"
#include "internal/gui/host.h"
#include "internal/gui/log.h"
#include "internal/gui/query.h"
#include "internal/gui/single.h"

namespace vantrel::gui {

namespace {

// Hands one request to the running instance, waiting for it to come up.
base::Error deliver(uint32_t tag, const std::string& body) {
  const base::Time until = base::RealClock().Now().Add(kHandOverWait);
  while (true) {
    base::Result<bool> sent = appwindow::Deliver("", tag, body);
    if (!sent) return sent.error();
    if (*sent) return {};
    if (base::RealClock().Now().After(until)) {
      return base::NewError("gui.sock 에 아무도 없다");
    }
    usleep(50'000);
  }
}

// The window thread's answer to one request of gui.sock, waited for within kRequestWait.
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> taken;
};

bool onRequest(const SockRequest& r) {
  auto answer = std::make_shared<Answer>();
  Invoke([answer, r] {
    const bool taken = handleRequest(r);
    std::lock_guard lk(answer->mu);
    answer->taken = taken;
    answer->cv.notify_all();
  });
  if (!r.answered()) return true;
  std::unique_lock lk(answer->mu);
  answer->cv.wait_for(lk, kRequestWait, [&] { return answer->taken.has_value(); });
  return answer->taken.value_or(false);
}

// Tells the windows of each resume from sleep until the context ends.
base::TaskHandle watchResume(const base::Context& ctx) {
  return base::Go("gui resume", [ctx] {
    base::Result<std::shared_ptr<base::Chan<std::string>>> resumes = outside::WatchResume(ctx);
    if (!resumes) {
      Logf("gui: 절전에서 돌아온 것을 알 길이 없다: %v", resumes.error());
      return;
    }
    while (true) {
      std::optional<std::string> how;
      if (base::Select({base::OnRecv(*resumes, how), base::OnDone(ctx)}) != 0) return;
      if (how == outside::kAutomatic) Invoke(resumed);
    }
  });
}

}  // namespace

void handOver(const std::string& query) {
  if (diagOnly(query)) {
    if (base::Error err = deliver(appwindow::CopyOpenDiag, "")) {
      Logf("이미 도는 앱에게 진단 창을 못 건넸다: %v", err);
    }
  } else if (std::optional<std::string> dev = filesDevice(query)) {
    if (base::Error err = deliver(appwindow::CopyOpenFiles, *dev)) {
      Logf("이미 도는 앱에게 %q 의 파일을 못 건넸다: %v", *dev, err);
    }
  } else if (base::Error err = deliver(appwindow::MsgShow, "")) {
    Logf("이미 도는 앱에게 「앞으로」를 못 말했다: %v", err);
  }
}

base::Error Run(const std::string& title, const std::string& query) {
  installBridge();
  base::Result<std::string> dir = config::UserDir("");
  Single single = takeSingle(dir ? *dir : "");
  if (!single.first) {
    handOver(query);
    return {};
  }
  if (base::Error err = registerClass(title, query)) {
    single.release();
    return err;
  }
  base::Error opened =
      diagOnly(query) && hooks().start_diag_only ? hooks().start_diag_only() : newWindow();
  if (opened) {
    stopHost();
    single.release();
    return opened;
  }
  // Served once a window is there to take the requests.
  std::shared_ptr<SockServer> sock;
  base::Result<std::string> path = doorsock::Path("", appwindow::kSockName);
  if (!path) {
    Logf("gui.sock: %v", path.error());
  } else if (auto served = SockServer::Serve(*path, onRequest, geteuid())) {
    sock = *served;
  } else {
    Logf("gui.sock 을 못 열었다 — 트레이가 이 창을 못 부른다: %v", served.error());
  }
  auto [resume_ctx, stop_resume] = base::WithCancel(base::Background());
  base::TaskHandle resume = watchResume(resume_ctx);
  base::Error err = pump();
  stop_resume();
  resume.Join();
  if (sock) sock->Close();
  single.release();
  return err;
}

}  // namespace vantrel::gui
