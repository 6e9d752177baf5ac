#include "cmd/daemon/verify.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/sync.h"
#include "base/task.h"

namespace vantrel::daemoncmd {

base::Error roundTrip(const base::Context& ctx, const std::shared_ptr<registry::Conn>& tunnel,
                      const base::Logger& log, base::Clock& clock) {
  std::shared_ptr<registry::PeerConn> pc = tunnel ? tunnel->Peer() : nullptr;
  if (!pc) return base::NewError("connection is not open");
  std::shared_ptr<proxy::DataChannel> dc = pc->Primary();
  if (!dc) return base::NewError("no data channel");
  return echo(ctx, dc, log, clock);
}

base::Error echo(const base::Context& ctx, const std::shared_ptr<proxy::DataChannel>& dc,
                 const base::Logger& log, base::Clock& clock) {
  base::Result<std::shared_ptr<proxy::RawChannel>> taken = dc->DetachWithDeadline();
  if (!taken) return base::Errorf("taking over the channel: %w", taken.error());
  const std::shared_ptr<proxy::RawChannel> raw = *taken;
  struct closer {
    const std::shared_ptr<proxy::RawChannel>& raw;
    ~closer() { (void)raw->Close(); }
  } close{raw};

  static constexpr std::string_view kPing = "ping";
  base::Result<size_t> sent = raw->WriteDataChannel(
      std::span(reinterpret_cast<const uint8_t*>(kPing.data()), kPing.size()), false);
  if (!sent) return base::Errorf("send: %w", sent.error());

  // One read on a task of its own; closing the channel on the way out ends it.
  auto replies = base::MakeChan<base::Result<std::string>>(1);
  base::Go("verification reply", [raw, replies] {
    std::array<uint8_t, 64> buf{};
    base::Result<proxy::RawChannel::Message> m = raw->ReadDataChannel(buf);
    if (!m) {
      (void)replies->TrySend(base::Fail(m.error()));
      return;
    }
    (void)replies->TrySend(std::string(reinterpret_cast<const char*>(buf.data()), m->n));
  });

  std::shared_ptr<base::Timer> timer = clock.NewTimer(kReplyWait);
  std::optional<base::Result<std::string>> reply;
  std::optional<base::Time> fired;
  const int which = base::Select(
      {base::OnRecv(timer->C(), fired), base::OnDone(ctx), base::OnRecv(replies, reply)});
  timer->Stop();
  switch (which) {
    case 0:
      return base::NewError("no reply from the peer within 30s");
    case 1:
      return {};
    default:
      break;
  }
  if (!reply) return base::NewError("waiting for the reply: the reader ended");
  if (!*reply) return base::Errorf("waiting for the reply: %w", reply->error());
  // Quoted: the other device's bytes never reach the log as lines of their own.
  log.Infof("peer says: %q", **reply);
  log.Infof("tunnel verified: round trip complete");
  return {};
}

}  // namespace vantrel::daemoncmd
