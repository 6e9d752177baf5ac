// One window: a connection of the session link, its watched views and their pumps. Private to
// the host.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/sync.h"
#include "internal/gui/sess/manager.h"
#include "internal/gui/sess/view.h"
#include "internal/sesshost/host.h"
#include "internal/sessrpc/sessrpc.h"

namespace vantrel::sesshost {

using Params = std::vector<std::string>;

class Conn final : public sessrpc::Handler, public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Host> h, sessrpc::PushFunc push, bool guest,
       sess::Manager::Subscription sub);

  base::Result<sessrpc::Value> Call(std::string_view method, const Params& params) override;
  void Close(std::string_view reason) override;
  void Answered() override;
  // Ends a request that waits (a command, the assistant's tool, typing on the desktop).
  void Interrupt() override;

  bool guest() const { return guest_; }
  void Push(std::string_view name, const sessrpc::Value& payload) const { push_(name, payload); }
  // Runs the change pump on a task of its own.
  void StartChangePump();

  // The method bodies.
  using Body = base::Result<sessrpc::Value> (Conn::*)(const Params&);
  base::Result<sessrpc::Value> Open(const Params& p);
  base::Result<sessrpc::Value> Watch(const Params& p);
  base::Result<sessrpc::Value> Pan(const Params& p);
  base::Result<sessrpc::Value> Scrollback(const Params& p);
  base::Result<sessrpc::Value> Raw(const Params& p);
  base::Result<sessrpc::Value> Key(const Params& p);
  base::Result<sessrpc::Value> KeyPress(const Params& p);
  base::Result<sessrpc::Value> Mouse(const Params& p);
  base::Result<sessrpc::Value> Paste(const Params& p);
  base::Result<sessrpc::Value> ClearBuf(const Params& p);
  base::Result<sessrpc::Value> Rename(const Params& p);
  base::Result<sessrpc::Value> Resize(const Params& p);
  base::Result<sessrpc::Value> CloseSess(const Params& p);
  base::Result<sessrpc::Value> Layout(const Params& p);
  base::Result<sessrpc::Value> List(const Params& p);
  base::Result<sessrpc::Value> Share(const Params& p);
  base::Result<sessrpc::Value> Build(const Params& p);
  base::Result<sessrpc::Value> Quit(const Params& p);
  base::Result<sessrpc::Value> Reexec(const Params& p);
  // The desktop of the signed-in user (screen.cc).
  base::Result<sessrpc::Value> Screen(const Params& p);
  base::Result<sessrpc::Value> Input(const Params& p);
  // Commands, detached jobs, the shell history and the assistant's registration.
  base::Result<sessrpc::Value> Exec(const Params& p);
  base::Result<sessrpc::Value> Spawn(const Params& p);
  base::Result<sessrpc::Value> WatchJob(const Params& p);
  base::Result<sessrpc::Value> History(const Params& p);
  base::Result<sessrpc::Value> Mcp(const Params& p);
  base::Result<sessrpc::Value> McpSet(const Params& p);

 private:
  // Set by "sess.quit": the stop is asked for once its answer is on its way, so that the
  // shutdown cannot close the link before the caller has it. Only the connection's own task
  // touches it.
  bool quit_after_answer_ = false;
  struct Watched {
    std::shared_ptr<sess::View> v;
    std::shared_ptr<base::Signal> stop;
  };

  void ChangePump();
  void FramePump(const std::string& sid, const std::shared_ptr<sess::View>& v,
                 const std::shared_ptr<base::Signal>& stop);
  // Ends every pump and closes every view.
  void StopWatch();
  // This window's view of the session; null when it does not watch it.
  std::shared_ptr<sess::View> ViewOf(const std::string& sid);
  void PushFrame(const std::string& sid, const std::shared_ptr<sess::View>& v);

  const std::shared_ptr<Host> h_;
  const sessrpc::PushFunc push_;
  const bool guest_;
  sess::Manager::Subscription sub_;
  base::Signal gone_;
  // What the requests that wait run under: ended by Interrupt, or when the window is gone.
  base::Context ctx_;
  base::CancelCauseFunc cancel_;

  std::mutex mu_;
  std::map<std::string, Watched, std::less<>> views_;  // guarded by mu_
};

// {"sid","i","f"} of the view now, the frame adjusted by the cursor hold when one is given.
std::string SnapOf(const std::string& sid, sess::View& v, CursorPin* pin = nullptr,
                   base::Time now = {}, std::optional<base::Time>* deadline = nullptr);

}  // namespace vantrel::sesshost
