// The agent's packet connection over the selected pair, and the start of the checks that gives
// it.
#include "rtc/ice/agent.h"
#include "rtc/stun/message.h"

namespace vantrel::ice {

Result<std::shared_ptr<Conn>> Agent::startConnect(bool is_controlling,
                                                  const std::string& remote_ufrag,
                                                  const std::string& remote_pwd) {
  if (Error err = loop_->Err()) return base::Fail(err);
  if (Error err = startConnectivityChecks(is_controlling, remote_ufrag, remote_pwd)) {
    return base::Fail(err);
  }
  return std::make_shared<Conn>(shared_from_this());
}

Result<std::shared_ptr<Conn>> Agent::StartDial(const std::string& remote_ufrag,
                                               const std::string& remote_pwd) {
  return startConnect(true, remote_ufrag, remote_pwd);
}

Result<std::shared_ptr<Conn>> Agent::StartAccept(const std::string& remote_ufrag,
                                                 const std::string& remote_pwd) {
  return startConnect(false, remote_ufrag, remote_pwd);
}

Error Agent::AwaitConnect(const base::Context& ctx) {
  switch (base::Select({base::OnSignal(*on_connected_), base::OnDone(ctx),
                        base::OnSignal(loop_->Done())})) {
    case 0: return {};
    case 1: return ErrCanceledByCaller;
    default: return ErrClosed;
  }
}

Result<std::shared_ptr<Conn>> Agent::Dial(const base::Context& ctx, const std::string& remote_ufrag,
                                          const std::string& remote_pwd) {
  auto conn = StartDial(remote_ufrag, remote_pwd);
  if (!conn) return conn;
  if (Error err = AwaitConnect(ctx)) return base::Fail(err);
  return conn;
}

Result<std::shared_ptr<Conn>> Agent::Accept(const base::Context& ctx,
                                            const std::string& remote_ufrag,
                                            const std::string& remote_pwd) {
  auto conn = StartAccept(remote_ufrag, remote_pwd);
  if (!conn) return conn;
  if (Error err = AwaitConnect(ctx)) return base::Fail(err);
  return conn;
}

Result<size_t> Conn::Read(std::span<uint8_t> p) {
  if (Error err = agent_->loop_->Err()) return base::Fail(err);
  auto n = agent_->buf_->Read(p);
  if (n) bytes_received_->fetch_add(*n);
  return n;
}

Result<size_t> Conn::ReadBatch(std::span<base::net::PacketConn::Message> msgs) {
  if (Error err = agent_->loop_->Err()) return base::Fail(err);
  auto n = agent_->buf_->ReadBatch(msgs);
  if (n) {
    uint64_t bytes = 0;
    for (size_t i = 0; i < *n; ++i) bytes += msgs[i].n;
    bytes_received_->fetch_add(bytes);
  }
  return n;
}

Result<size_t> Conn::Write(std::span<const uint8_t> p) {
  if (Error err = agent_->loop_->Err()) return base::Fail(err);
  if (stun::IsMessage(p)) return base::Fail(errWriteSTUNMessageToIceConn);
  auto pair = agent_->selected_pair_.load();
  // Without a selected pair, a write from a receiving task is lost rather than wait for the
  // task loop (see OnCandidateReceiveTask).
  if (!pair && OnCandidateReceiveTask()) return base::Fail(ErrNoCandidatePairs);
  if (!pair) {
    Error err = agent_->loop_->Run(agent_->loop_->Context(), [&](const base::Context&) {
      pair = agent_->getBestValidCandidatePair();
    });
    if (err) return base::Fail(err);
    if (!pair) return base::Fail(ErrNoCandidatePairs);
  }
  auto n = pair->Write(p);
  if (n && *n > 0) {
    bytes_sent_.fetch_add(*n);
    pair->UpdatePacketSent(*n, agent_->clock_->Now());
  }
  return n;
}

Result<size_t> Conn::WriteBatch(std::span<const std::span<const uint8_t>> pkts) {
  if (Error err = agent_->loop_->Err()) return base::Fail(err);
  for (const auto& p : pkts) {
    if (stun::IsMessage(p)) return base::Fail(errWriteSTUNMessageToIceConn);
  }
  auto pair = agent_->selected_pair_.load();
  // Without a selected pair, a write from a receiving task is lost rather than wait for the
  // task loop (see OnCandidateReceiveTask).
  if (!pair && OnCandidateReceiveTask()) return base::Fail(ErrNoCandidatePairs);
  if (!pair) {
    Error err = agent_->loop_->Run(agent_->loop_->Context(), [&](const base::Context&) {
      pair = agent_->getBestValidCandidatePair();
    });
    if (err) return base::Fail(err);
    if (!pair) return base::Fail(ErrNoCandidatePairs);
  }
  auto n = pair->WriteBatch(pkts);
  if (n && *n > 0) {
    bytes_sent_.fetch_add(*n);
    uint64_t count = 0, bytes = 0;
    for (const auto& p : pkts) {
      count += !p.empty();
      bytes += p.size();
    }
    pair->UpdatePacketsSent(count, bytes, agent_->clock_->Now());
  }
  return n;
}

void Conn::SetPacketHandler(Agent::PacketHandler fn) {
  if (!fn) {
    agent_->SetPacketHandler(nullptr);
    return;
  }
  agent_->SetPacketHandler([received = bytes_received_,
                            fn = std::move(fn)](std::span<const std::span<const uint8_t>> pkts) {
    uint64_t bytes = 0;
    for (const auto& p : pkts) bytes += p.size();
    received->fetch_add(bytes);
    fn(pkts);
  });
}

Result<size_t> Agent::WriteToBuffer(std::span<const uint8_t> p) {
  const std::span<const uint8_t> one[] = {p};
  auto in = WriteBatchToBuffer(one);
  if (!in) return in;
  if (*in == 0) return base::Fail(kErrBufferFull);
  return p.size();
}

Result<size_t> Agent::WriteBatchToBuffer(std::span<const std::span<const uint8_t>> pkts) {
  std::shared_ptr<const PacketHandler> handler;
  {
    std::lock_guard lk(packet_handler_mu_);
    if (!packet_handler_) return buf_->WriteBatch(pkts);
    handler = packet_handler_;
  }
  (*handler)(pkts);
  return pkts.size();
}

void Agent::SetPacketHandler(PacketHandler fn) {
  std::lock_guard lk(packet_handler_mu_);
  if (!fn) {
    packet_handler_.reset();
    return;
  }
  // What was queued goes first, under the lock, so that it comes before anything that arrives
  // meanwhile.
  std::deque<std::vector<uint8_t>> queued = buf_->TakeAll();
  if (!queued.empty()) {
    std::vector<std::span<const uint8_t>> views(queued.begin(), queued.end());
    fn(views);
  }
  packet_handler_ = std::make_shared<const PacketHandler>(std::move(fn));
}

Error Conn::Close() { return agent_->Close(); }

std::optional<NetAddr> Conn::LocalAddr() const {
  auto pair = agent_->getSelectedPair();
  if (!pair) return std::nullopt;
  return pair->Local->addr();
}

std::optional<NetAddr> Conn::RemoteAddr() const {
  auto pair = agent_->getSelectedPair();
  if (!pair) return std::nullopt;
  return pair->Remote->addr();
}

Error Conn::SetReadDeadline(base::Time t) {
  agent_->buf_->SetReadDeadline(t);
  return {};
}

Error Conn::SetWriteDeadline(base::Time t) {
  auto pair = agent_->getSelectedPair();
  if (!pair) return {};
  return pair->Local->setWriteDeadline(t);
}

Error Conn::SetDeadline(base::Time t) {
  (void)SetReadDeadline(t);
  return SetWriteDeadline(t);
}

}  // namespace vantrel::ice
