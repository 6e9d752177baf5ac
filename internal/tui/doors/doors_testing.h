// A recording fake of the daemon interface for the page tests of both terminal UIs: every call is
// noted as "Name(arg,arg)" (texts as given, booleans as true or false), and each operation can be
// told what to fail with, what to answer, and to hold its calls until the test lets them go.
#pragma once

#include <any>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "internal/tui/doors/doors.h"

namespace vantrel::doors::doors_testing {

class Recorder final : public Daemon {
 public:
  // Every call so far, oldest first.
  std::vector<std::string> Calls() const {
    std::lock_guard lk(s_->mu);
    return s_->calls;
  }
  // The calls so far, forgotten here.
  std::vector<std::string> Take() {
    std::lock_guard lk(s_->mu);
    return std::exchange(s_->calls, {});
  }
  // The calls so far other than those of one operation (most often "Fetch").
  std::vector<std::string> CallsBut(std::string_view op) const {
    std::vector<std::string> out;
    for (std::string& c : Calls()) {
      if (c.compare(0, op.size() + 1, std::string(op) + "(") != 0) out.push_back(std::move(c));
    }
    return out;
  }

  // Every later call of op fails with err; an empty err lets them succeed again.
  void Fail(std::string_view op, base::Error err) {
    std::lock_guard lk(s_->mu);
    s_->fail[std::string(op)] = std::move(err);
  }
  // What later calls of op answer (the operation's own result type: ipc::Snapshot for Fetch,
  // client::JoinTarget for PeekJoin, std::string for StartUpdate, and so on). Unset, an
  // operation answers the zero value of its type.
  template <typename T>
  void Answer(std::string_view op, T value) {
    std::lock_guard lk(s_->mu);
    s_->answers[std::string(op)] = std::move(value);
  }
  // Later calls of op are noted and then wait until Release(op) or until their context ends
  // (then they fail with its error): a page can be seen while its call is in flight.
  void Hold(std::string_view op) {
    std::lock_guard lk(s_->mu);
    s_->held.insert(std::string(op));
  }
  void Release(std::string_view op) {
    {
      std::lock_guard lk(s_->mu);
      s_->held.erase(std::string(op));
    }
    s_->cv.notify_all();
  }
  // Calls of op that are waiting in Hold now.
  int Waiting(std::string_view op) const {
    std::lock_guard lk(s_->mu);
    auto it = s_->waiting.find(std::string(op));
    return it == s_->waiting.end() ? 0 : it->second;
  }

  base::Error AddAccount(const base::Context& ctx, const std::string& email,
                         const std::string& password, const std::string& name) override {
    return Note(ctx, "AddAccount", {email, password, name});
  }
  base::Error AnswerJoin(const base::Context& ctx, const std::string& request_id,
                         bool approve) override {
    return Note(ctx, "AnswerJoin", {request_id, B(approve)});
  }
  base::Error ChangePassword(const base::Context& ctx, const std::string& current,
                             const std::string& password, bool end_sessions) override {
    return Note(ctx, "ChangePassword", {current, password, B(end_sessions)});
  }
  base::Error CloseTunnel(const base::Context& ctx, const std::string& device) override {
    return Note(ctx, "CloseTunnel", {device});
  }
  base::Result<client::JoinLink> CreateJoinLink(const base::Context& ctx, const std::string& name,
                                                const std::string& role) override {
    return Answered<client::JoinLink>(ctx, "CreateJoinLink", {name, role});
  }
  base::Error Delete(const base::Context& ctx, const std::string& device) override {
    return Note(ctx, "Delete", {device});
  }
  base::Result<ipc::Snapshot> Fetch(const base::Context& ctx) override {
    return Answered<ipc::Snapshot>(ctx, "Fetch", {});
  }
  base::Error ForgetAccount(const base::Context& ctx, const std::string& email) override {
    return Note(ctx, "ForgetAccount", {email});
  }
  base::Result<std::vector<client::JoinLink>> JoinLinks(const base::Context& ctx) override {
    return Answered<std::vector<client::JoinLink>>(ctx, "JoinLinks", {});
  }
  base::Result<client::JoinTarget> JoinOrg(const base::Context& ctx,
                                           const std::string& link) override {
    return Answered<client::JoinTarget>(ctx, "JoinOrg", {link});
  }
  base::Result<std::vector<client::JoinRequest>> JoinRequests(const base::Context& ctx) override {
    return Answered<std::vector<client::JoinRequest>>(ctx, "JoinRequests", {});
  }
  base::Error Login(const base::Context& ctx, const std::string& email,
                    const std::string& password, const std::string& name) override {
    return Note(ctx, "Login", {email, password, name});
  }
  base::Result<ipc::GoogleStart> LoginGoogle(const base::Context& ctx,
                                             const std::string& name) override {
    return Answered<ipc::GoogleStart>(ctx, "LoginGoogle", {name});
  }
  base::Result<client::JoinTarget> PeekJoin(const base::Context& ctx,
                                            const std::string& link) override {
    return Answered<client::JoinTarget>(ctx, "PeekJoin", {link});
  }
  base::Error Rename(const base::Context& ctx, const std::string& device,
                     const std::string& name) override {
    return Note(ctx, "Rename", {device, name});
  }
  base::Error RevokeJoinLink(const base::Context& ctx, const std::string& link_id) override {
    return Note(ctx, "RevokeJoinLink", {link_id});
  }
  base::Error SetDiagRecord(const base::Context& ctx, bool on) override {
    return Note(ctx, "SetDiagRecord", {B(on)});
  }
  base::Error SetEngineOn(const base::Context& ctx, bool on) override {
    return Note(ctx, "SetEngineOn", {B(on)});
  }
  base::Error SetExit(const base::Context& ctx, const std::string& device) override {
    return Note(ctx, "SetExit", {device});
  }
  base::Error SetKillSwitch(const base::Context& ctx, bool on) override {
    return Note(ctx, "SetKillSwitch", {B(on)});
  }
  base::Error SetLanguage(const base::Context& ctx, const std::string& code) override {
    return Note(ctx, "SetLanguage", {code});
  }
  base::Error SetMyTag(const base::Context& ctx, const std::string& tag) override {
    return Note(ctx, "SetMyTag", {tag});
  }
  base::Error SetOfferExit(const base::Context& ctx, bool on) override {
    return Note(ctx, "SetOfferExit", {B(on)});
  }
  base::Error SetOfferFiles(const base::Context& ctx, bool on) override {
    return Note(ctx, "SetOfferFiles", {B(on)});
  }
  base::Error SetOfferSessions(const base::Context& ctx, bool on) override {
    return Note(ctx, "SetOfferSessions", {B(on)});
  }
  base::Error StartTunnel(const base::Context& ctx, const std::string& device) override {
    return Note(ctx, "StartTunnel", {device});
  }
  base::Result<std::string> StartUpdate(const base::Context& ctx,
                                        const std::string& flavor) override {
    return Answered<std::string>(ctx, "StartUpdate", {flavor});
  }
  base::Error UpdateOrg(const base::Context& ctx, const std::string& name,
                        const std::string& tag) override {
    return Note(ctx, "UpdateOrg", {name, tag});
  }
  base::Error UseAccount(const base::Context& ctx, const std::string& email) override {
    return Note(ctx, "UseAccount", {email});
  }
  base::Error UseOrg(const base::Context& ctx, const std::string& account_id) override {
    return Note(ctx, "UseOrg", {account_id});
  }
  base::Result<ipc::AddressReport> WhereWeGo(const base::Context& ctx) override {
    return Answered<ipc::AddressReport>(ctx, "WhereWeGo", {});
  }

 private:
  static std::string B(bool on) { return on ? "true" : "false"; }

  // Notes the call, waits while op is held, and gives what op is to fail with.
  base::Error Note(const base::Context& ctx, const std::string& op,
                   const std::vector<std::string>& args) {
    std::string call = op + "(";
    for (size_t i = 0; i < args.size(); ++i) call += (i ? "," : "") + args[i];
    std::unique_lock lk(s_->mu);
    s_->calls.push_back(call + ")");
    if (s_->held.count(op)) {
      s_->waiting[op]++;
      // The context's end wakes the wait through the same condition.
      auto stop = base::AfterFunc(ctx, [s = s_] {
        std::lock_guard l(s->mu);
        s->cv.notify_all();
      });
      s_->cv.wait(lk, [&] { return !s_->held.count(op) || ctx.Err(); });
      s_->waiting[op]--;
      lk.unlock();
      stop();
      if (base::Error err = ctx.Err()) return err;
      lk.lock();
    }
    auto it = s_->fail.find(op);
    return it == s_->fail.end() ? base::Error() : it->second;
  }

  template <typename T>
  base::Result<T> Answered(const base::Context& ctx, const std::string& op,
                           const std::vector<std::string>& args) {
    if (base::Error err = Note(ctx, op, args)) return base::Fail(err);
    std::lock_guard lk(s_->mu);
    auto it = s_->answers.find(op);
    if (it == s_->answers.end()) return T{};
    if (const T* v = std::any_cast<T>(&it->second)) return *v;
    return base::Fail(base::Errorf("doors_testing: the answer set for %s is of another type", op));
  }

  // Shared with the wake-ups of held calls, which may run after the recorder is gone.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> calls;
    std::map<std::string, base::Error> fail;
    std::map<std::string, std::any> answers;
    std::set<std::string> held;
    std::map<std::string, int> waiting;
  };
  const std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace vantrel::doors::doors_testing
