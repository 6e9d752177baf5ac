#include "base/net/dtls.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "base/format.h"
#include "base/io.h"

namespace vantrel::base::net {

namespace {

// Records are sized to pass any path a TURN server sits behind without fragmentation.
constexpr size_t kMTU = 1200;
// How long a close_notify may take to go out when the connection is closed.
constexpr auto kCloseNotifyTimeout = std::chrono::seconds(5);
// A read deadline long past: what wakes a read that must look at the timer or the context.
constexpr Time kLongAgo{std::chrono::nanoseconds(1)};

}  // namespace

DTLSConn::DTLSConn(std::shared_ptr<PacketConn> path, std::unique_ptr<DTLSCore> core,
                   Options options)
    : path_(std::move(path)),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? options_.clock : &RealClock()),
      core_(std::move(core)) {
  size_t slots = std::max<size_t>(options_.read_batch, 1);
  recv_space_.resize(slots * options_.max_datagram);
  recv_msgs_.resize(slots);
  for (size_t i = 0; i < slots; ++i) {
    recv_msgs_[i].buf =
        std::span<uint8_t>(recv_space_).subspan(i * options_.max_datagram, options_.max_datagram);
  }
}

DTLSConn::~DTLSConn() = default;

Result<std::shared_ptr<DTLSConn>> DTLSConn::New(std::shared_ptr<PacketConn> path,
                                                DTLSCoreConfig config, Options options) {
  if (!path) return Fail(NewError("dtls: no path to run over"));
  if (config.peer_name.empty()) config.peer_name = options.peer.String();
  auto core = DTLSCore::New(std::move(config));
  if (!core) return Fail(core.error());
  return std::shared_ptr<DTLSConn>(new DTLSConn(std::move(path), std::move(*core), options));
}

Result<std::shared_ptr<DTLSConn>> DTLSConn::New(std::shared_ptr<PacketConn> path,
                                                std::unique_ptr<DTLSCore> core, Options options) {
  if (!path) return Fail(NewError("dtls: no path to run over"));
  if (!core) return Fail(NewError("dtls: no core to run"));
  if (core->Started()) return Fail(NewError("dtls: the core has started already"));
  if (core->PeerName().empty()) core->NamePeer(options.peer.String());
  return std::shared_ptr<DTLSConn>(new DTLSConn(std::move(path), std::move(core), options));
}

Result<std::shared_ptr<DTLSConn>> DTLSConn::Client(const Context& ctx,
                                                   std::shared_ptr<PacketConn> socket,
                                                   const AddrPort& peer, const DTLSConfig& config) {
  if (!socket) return Fail(NewError("dtls: no socket to run over"));
  auto fail = [&socket](Error err) {
    (void)socket->Close();
    return Fail(std::move(err));
  };
  if (config.server_name.empty()) {
    return fail(NewError("dtls: a server name is needed to check the server's certificate"));
  }
  DTLSCoreConfig core;
  core.role = DTLSRole::kClient;
  core.verify_chain = true;
  core.server_name = config.server_name;
  core.ca_file = config.ca_file;
  core.peer_name = config.server_name;
  core.mtu = kMTU;
  Options options;
  options.peer = peer;
  options.filter_peer = true;
  // A TURN server relays whatever a peer sent, so datagrams may be long; few arrive at once.
  options.read_batch = 4;
  options.max_datagram = 65535;
  auto conn = New(socket, std::move(core), options);
  if (!conn) return fail(conn.error());
  if (Error err = (*conn)->Handshake(ctx)) return fail(err);
  return conn;
}

void DTLSConn::Interrupt() {
  interrupted_.store(true);
  (void)path_->SetReadDeadline(kLongAgo);
}

void DTLSConn::AfterCoreCall() {
  if (!core_->output().empty()) output_pending_.store(true);
}

Error DTLSConn::Handshake(const Context& ctx) {
  std::lock_guard<std::mutex> read_lock(read_mu_);
  std::weak_ptr<DTLSConn> weak = weak_from_this();
  auto wake = [weak] {
    if (auto self = weak.lock()) self->Interrupt();
  };
  std::function<bool()> stop_ctx = AfterFunc(ctx, wake);
  std::shared_ptr<Timer> timer;
  std::optional<Time> armed;
  {
    std::lock_guard<std::mutex> guard(mu_);
    core_->Start(clock_->Now());
    AfterCoreCall();
  }
  const std::string peer = options_.peer.String();
  Error result;
  while (true) {
    interrupted_.store(false);
    {
      std::lock_guard<std::mutex> write_lock(write_mu_);
      if (Error err = SendOutputLocked()) {
        result = closed_.load() ? kErrClosed : Errorf("dtls: handshake with %s: %w", peer, err);
        break;
      }
    }
    DTLSCore::State state;
    std::optional<Time> next;
    {
      std::lock_guard<std::mutex> guard(mu_);
      if (core_->Handshaking()) {
        std::optional<Time> due = core_->NextTimeout();
        if (due && clock_->Now() >= *due) {
          core_->HandleTimeout(clock_->Now());
          AfterCoreCall();
          if (core_->Handshaking()) continue;  // send the flight again first
        }
      }
      state = core_->state();
      next = core_->NextTimeout();
      // A peer may close (or break) the connection in the batch that finished the handshake:
      // the handshake still succeeded, and reading then tells.
      if (core_->HandshakeDone()) state = DTLSCore::State::kConnected;
      if (state != DTLSCore::State::kHandshaking) result = core_->error();
    }
    if (state == DTLSCore::State::kConnected) {
      result = Error();
      break;
    }
    if (state != DTLSCore::State::kHandshaking) {
      if (!result) result = Errorf("dtls: handshake with %s ended", peer);
      // Alerts go out too, so the peer learns why we gave up.
      std::lock_guard<std::mutex> write_lock(write_mu_);
      (void)SendOutputLocked();
      break;
    }
    if (closed_.load()) {
      result = kErrClosed;
      break;
    }
    if (Error err = ctx.Err()) {
      result = Errorf("dtls: handshake with %s: %w", peer, err);
      break;
    }
    if (next != armed) {
      if (timer) timer->Stop();
      timer.reset();
      if (next) timer = clock_->AfterFunc(*next - clock_->Now(), wake);
      armed = next;
    }
    // An interrupt that came before the deadline was cleared is seen here; one that comes
    // after sets the deadline again and wakes the read.
    (void)path_->SetReadDeadline(Time());
    if (interrupted_.load()) continue;
    if (Error err = ReceiveBatch()) {
      if (Is(err, kErrDeadlineExceeded)) continue;
      result = closed_.load() ? kErrClosed : Errorf("dtls: handshake with %s: %w", peer, err);
      break;
    }
  }
  if (timer) timer->Stop();
  stop_ctx();
  (void)path_->SetReadDeadline(Time());
  if (!result) handshake_done_.store(true);
  return result;
}

Error DTLSConn::ReceiveBatch() {
  Result<size_t> got = path_->ReadBatch(recv_msgs_);
  if (!got) return got.error();
  recv_views_.clear();
  for (size_t i = 0; i < *got; ++i) {
    const PacketConn::Message& m = recv_msgs_[i];
    // A datagram too long for our buffer is not one of ours to read.
    if (m.truncated) continue;
    if (options_.filter_peer && AddrPort(m.addr.Addr().Unmap(), m.addr.Port()) != options_.peer) {
      continue;
    }
    recv_views_.emplace_back(m.buf.data(), m.n);
  }
  if (recv_views_.empty()) return {};
  std::lock_guard<std::mutex> guard(mu_);
  core_->Receive(recv_views_, clock_->Now());
  AfterCoreCall();
  return {};
}

Error DTLSConn::SendOutputLocked() {
  {
    std::lock_guard<std::mutex> guard(mu_);
    output_pending_.store(false);
    send_batch_.swap(core_->output());
  }
  if (send_batch_.empty()) return {};
  send_msgs_.resize(send_batch_.size());
  for (size_t i = 0; i < send_batch_.size(); ++i) {
    std::span<const uint8_t> d = send_batch_[i];
    send_msgs_[i].buf = std::span<uint8_t>(const_cast<uint8_t*>(d.data()), d.size());
    send_msgs_[i].addr = options_.peer;
    send_msgs_[i].segment_size = 0;
  }
  Error err = path_->WriteBatch(send_msgs_);
  send_batch_.clear();
  return err;
}

void DTLSConn::FlushOutput() {
  while (output_pending_.load()) {
    std::unique_lock<std::mutex> write_lock(write_mu_, std::try_to_lock);
    // The task sending now looks at output_pending_ again once it is done.
    if (!write_lock.owns_lock()) return;
    (void)SendOutputLocked();
  }
}

Result<size_t> DTLSConn::ReadRecords(std::span<const std::span<uint8_t>> bufs,
                                     std::span<size_t> sizes) {
  if (bufs.empty()) return 0;
  if (closed_.load()) return Fail(kErrClosed);
  std::lock_guard<std::mutex> read_lock(read_mu_);
  while (true) {
    DTLSCore::State state;
    Error core_err;
    {
      std::lock_guard<std::mutex> guard(mu_);
      const DatagramBatch& got = core_->received();
      if (!got.empty()) {
        size_t n = 0;
        while (n < got.size() && n < bufs.size() && got[n].size() <= bufs[n].size()) {
          std::memcpy(bufs[n].data(), got[n].data(), got[n].size());
          sizes[n] = got[n].size();
          ++n;
        }
        if (n == 0) {
          core_->DropReceived(1);
          return Fail(Errorf("dtls: read from %s: %w", options_.peer.String(), kErrTruncated));
        }
        core_->DropReceived(n);
        return n;
      }
      state = core_->state();
      core_err = core_->error();
    }
    if (closed_.load()) return Fail(kErrClosed);
    if (state == DTLSCore::State::kClosed || state == DTLSCore::State::kFailed) {
      if (options_.close_on_peer_close) (void)Close();
      return Fail(core_err);
    }
    if (state == DTLSCore::State::kHandshaking) {
      return Fail(NewError("dtls: the handshake has not finished"));
    }
    Error err = ReceiveBatch();
    FlushOutput();
    if (err) return Fail(closed_.load() ? kErrClosed : err);
  }
}

Error DTLSConn::WriteRecords(std::span<const std::span<const uint8_t>> payloads) {
  if (closed_.load()) return kErrClosed;
  Error err;
  {
    std::lock_guard<std::mutex> write_lock(write_mu_);
    if (closed_.load()) return kErrClosed;
    {
      std::lock_guard<std::mutex> guard(mu_);
      err = core_->Seal(payloads);
      AfterCoreCall();
    }
    if (Error send_err = SendOutputLocked(); send_err && !err) err = send_err;
  }
  FlushOutput();
  if (err && closed_.load()) return kErrClosed;
  return err;
}

bool DTLSConn::CanServeRecords() const {
  return !options_.filter_peer && dynamic_cast<PacketSource*>(path_.get()) != nullptr;
}

void DTLSConn::OnPushed(std::span<const std::span<const uint8_t>> datagrams) {
  std::lock_guard<std::mutex> push_lock(push_mu_);
  // A large hand-over (reads of coalesced datagrams) goes up in slices of kServeSlice: the
  // reader answers each (an SCTP reader sends its acknowledgements) before opening the next,
  // rather than keeping the peer waiting for the whole of it.
  const size_t slice = kServeSlice;
  for (size_t at = 0; at < datagrams.size() && serve_ && !serve_ended_; at += slice) {
    ServeBatchLocked(datagrams.subspan(at, std::min(slice, datagrams.size() - at)));
  }
  EndHandOverLocked();
}

void DTLSConn::EndHandOverLocked() {
  if (std::exchange(serve_called_, false) && serve_handed_over_ && serve_ && !serve_ended_) {
    serve_handed_over_();
  }
}

void DTLSConn::ServeBatchLocked(std::span<const std::span<const uint8_t>> datagrams) {
  DTLSCore::State state;
  Error core_err;
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (!datagrams.empty()) {
      core_->Receive(datagrams, clock_->Now());
      AfterCoreCall();
    }
    core_->TakeReceived(push_records_);
    state = core_->state();
    core_err = core_->error();
  }
  // Acknowledgements and alerts the datagrams called for.
  FlushOutput();
  Error end;
  if (!push_records_.empty()) {
    push_views_.clear();
    for (size_t i = 0; i < push_records_.size(); ++i) push_views_.push_back(push_records_[i]);
    serve_called_ = true;
    end = serve_(push_views_);
    push_views_.clear();
    push_records_.clear();
  }
  if (!end && (state == DTLSCore::State::kClosed || state == DTLSCore::State::kFailed)) {
    end = core_err ? core_err : kEOF;
  }
  if (!end) return;
  serve_ended_ = true;
  serve_end_ = end;
  // Wakes the serving caller out of its wait on the path.
  Interrupt();
}

Error DTLSConn::ServeRecords(RecordHandler handle, HandOverEnd handed_over) {
  if (Error err = BeginServeRecords(std::move(handle), std::move(handed_over))) return err;
  return FinishServeRecords();
}

Error DTLSConn::BeginServeRecords(RecordHandler handle, HandOverEnd handed_over) {
  auto* source = dynamic_cast<PacketSource*>(path_.get());
  if (!source || options_.filter_peer) {
    return NewError("dtls: the path does not hand its datagrams over");
  }
  if (closed_.load()) return kErrClosed;
  {
    std::lock_guard<std::mutex> push_lock(push_mu_);
    serve_ = std::move(handle);
    serve_handed_over_ = std::move(handed_over);
    serve_called_ = false;
    serve_ended_ = false;
    serve_end_ = Error();
    ServeBatchLocked({});
    EndHandOverLocked();
  }
  std::weak_ptr<DTLSConn> weak = weak_from_this();
  source->SetPacketHandler([weak](std::span<const std::span<const uint8_t>> datagrams) {
    if (auto self = weak.lock()) self->OnPushed(datagrams);
  });
  return {};
}

Error DTLSConn::FinishServeRecords() {
  auto* source = dynamic_cast<PacketSource*>(path_.get());
  std::lock_guard<std::mutex> read_lock(read_mu_);
  Error end;
  for (;;) {
    {
      // The serving may have ended before this wait began.
      std::lock_guard<std::mutex> push_lock(push_mu_);
      if (serve_ended_) {
        end = serve_end_;
        break;
      }
    }
    // While datagrams are handed over nothing reaches the path's queue, so this read ends only
    // when the path closes, its read deadline passes or a handed-over batch ended the
    // connection (which interrupts it); what was queued before went to the handler first.
    Result<size_t> got = path_->ReadBatch(recv_msgs_);
    std::lock_guard<std::mutex> push_lock(push_mu_);
    if (serve_ended_) {
      end = serve_end_;
      break;
    }
    if (!got) {
      end = closed_.load() ? kErrClosed : got.error();
      serve_ended_ = true;
      break;
    }
    recv_views_.clear();
    for (size_t i = 0; i < *got; ++i) {
      if (!recv_msgs_[i].truncated)
        recv_views_.emplace_back(recv_msgs_[i].buf.data(), recv_msgs_[i].n);
    }
    ServeBatchLocked(recv_views_);
    EndHandOverLocked();
  }
  source->SetPacketHandler(nullptr);
  DTLSCore::State state;
  {
    std::lock_guard<std::mutex> push_lock(push_mu_);
    serve_ = nullptr;
    serve_handed_over_ = nullptr;
    std::lock_guard<std::mutex> guard(mu_);
    state = core_->state();
  }
  if (options_.close_on_peer_close && !closed_.load() &&
      (state == DTLSCore::State::kClosed || state == DTLSCore::State::kFailed)) {
    (void)Close();
  }
  return end;
}

Result<size_t> DTLSConn::DoRead(std::span<uint8_t> p) {
  size_t n = 0;
  std::span<uint8_t> bufs[1] = {p};
  Result<size_t> got = ReadRecords(bufs, std::span<size_t>(&n, 1));
  if (!got) return Fail(got.error());
  return n;
}

Error DTLSConn::DoWrite(std::span<const uint8_t> p) {
  std::span<const uint8_t> payloads[1] = {p};
  return WriteRecords(payloads);
}

Error DTLSConn::SetDeadline(Time t) {
  Error r = path_->SetReadDeadline(t);
  Error w = path_->SetWriteDeadline(t);
  return r ? r : w;
}

Error DTLSConn::CloseWrite() {
  if (closed_.load()) return kErrClosed;
  std::lock_guard<std::mutex> write_lock(write_mu_);
  {
    std::lock_guard<std::mutex> guard(mu_);
    core_->Shutdown();
  }
  return SendOutputLocked();
}

Error DTLSConn::Close() {
  if (closed_.exchange(true)) return kErrClosed;
  // A writer stuck on a full path keeps write_mu_; close_notify is then skipped, not waited for.
  std::unique_lock<std::mutex> write_lock(write_mu_, std::try_to_lock);
  if (write_lock.owns_lock()) {
    bool send;
    {
      std::lock_guard<std::mutex> guard(mu_);
      send = !core_->ShutdownSent() && !core_->Handshaking() &&
             core_->state() != DTLSCore::State::kFailed;
      if (send) core_->Shutdown();
    }
    if (send) {
      // Path deadlines are on the real clock, whatever clock runs the timers.
      (void)path_->SetWriteDeadline(RealClock().Now() + kCloseNotifyTimeout);
      (void)SendOutputLocked();
    }
    write_lock.unlock();
  }
  return path_->Close();
}

uint16_t DTLSConn::SRTPProfile() const {
  std::lock_guard<std::mutex> guard(mu_);
  return core_->SRTPProfile();
}

Result<std::vector<uint8_t>> DTLSConn::ExportKeyingMaterial(std::string_view label,
                                                            std::span<const uint8_t> context,
                                                            size_t length) const {
  std::lock_guard<std::mutex> guard(mu_);
  return core_->ExportKeyingMaterial(label, context, length);
}

std::vector<std::vector<uint8_t>> DTLSConn::PeerCertificates() const {
  std::lock_guard<std::mutex> guard(mu_);
  return core_->PeerCertificates();
}

uint16_t DTLSConn::CipherSuite() const {
  std::lock_guard<std::mutex> guard(mu_);
  return core_->CipherSuite();
}

}  // namespace vantrel::base::net
