#include "rtc/webrtc/srtp.h"

#include <srtp2/srtp.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/io.h"
#include "base/task.h"

namespace vantrel::webrtc::srtp {

namespace {

// Room past a packet for what protecting it adds (tag, SRTCP index, MKI).
constexpr size_t kTrailerRoom = 256;
constexpr size_t kMaxPacket = 1500 + kTrailerRoom;
constexpr size_t kReadBatch = 32;
// Each read stream keeps at most this many bytes of packets for its reader.
constexpr size_t kStreamBuffer = 1000 * 1000;

base::Error Status(std::string_view what, srtp_err_status_t s) {
  return base::Errorf("srtp: %s: error %d", what, static_cast<int>(s));
}

// libsrtp's start-up (its crypto library's initialisation and self-tests) takes the better part of
// a second on a busy machine. It runs once per process on a thread of its own, begun when a DTLS
// transport is made, so that it overlaps ICE and the handshake rather than following them.
//
// The process must not finish while it runs: the crypto library's own finalisers (run by the
// dynamic loader after every exit handler) crash or hang a start-up still in progress (its
// runtime's finaliser forgets the starting thread, which then waits for ever on a lock it holds
// under its old name). An exit handler, registered while the program's statics are made and so
// run before those finalisers, waits for a start-up that is running and refuses any asked for
// after it: a task still running while the process exits, such as a closed connection's last
// queued operation, may ask that late.
class LibraryStart {
 public:
  // Never destroyed: a task may still ask for the library while the process exits.
  static LibraryStart& Get() {
    static LibraryStart* s = new LibraryStart;
    return *s;
  }

  void Begin() {
    std::lock_guard lk(mu_);
    if (started_ || exiting_) return;
    started_ = true;
    pid_ = getpid();
    thread_ = std::thread([this] {
      srtp_err_status_t s = srtp_init();
      {
        std::lock_guard lk(mu_);
        status_ = s;
        done_ = true;
      }
      cv_.notify_all();
    });
  }

  srtp_err_status_t Wait() {
    Begin();
    std::unique_lock lk(mu_);
    // Not begun: the process is exiting.
    if (!started_) return srtp_err_status_init_fail;
    cv_.wait(lk, [this] { return done_; });
    return status_;
  }

  void WaitAtExit() {
    std::thread t;
    {
      std::unique_lock lk(mu_);
      exiting_ = true;
      // A child made by fork has no copy of the thread and nothing to wait for.
      if (!started_ || pid_ != getpid()) return;
      cv_.wait(lk, [this] { return done_; });
      t = std::move(thread_);
    }
    if (t.joinable()) t.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool exiting_ = false;
  bool done_ = false;
  srtp_err_status_t status_ = srtp_err_status_ok;
  pid_t pid_ = 0;
  std::thread thread_;
};

struct ExitWait {
  ~ExitWait() { LibraryStart::Get().WaitAtExit(); }
};
ExitWait exit_wait;

base::Error InitLibrary() {
  srtp_err_status_t status = LibraryStart::Get().Wait();
  if (status != srtp_err_status_ok) return Status("initialising libsrtp", status);
  return {};
}

base::Error SetPolicy(uint16_t profile, srtp_crypto_policy_t* p) {
  switch (profile) {
    case ProtectionProfileAes128CmHmacSha1_80:
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(p);
      return {};
    case ProtectionProfileNullHmacSha1_80:
      srtp_crypto_policy_set_null_cipher_hmac_sha1_80(p);
      return {};
    case ProtectionProfileAeadAes128Gcm:
      srtp_crypto_policy_set_aes_gcm_128_16_auth(p);
      return {};
    case ProtectionProfileAeadAes256Gcm:
      srtp_crypto_policy_set_aes_gcm_256_16_auth(p);
      return {};
    default:
      return base::Errorf("srtp: protection profile %d is not supported", profile);
  }
}

base::Result<srtp_t> MakeContext(const Config& config, bool inbound) {
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  if (base::Error err = SetPolicy(config.Profile, &policy.rtp)) return base::Fail(err);
  policy.rtcp = policy.rtp;
  const auto& key = inbound ? config.Keys.RemoteMasterKey : config.Keys.LocalMasterKey;
  const auto& salt = inbound ? config.Keys.RemoteMasterSalt : config.Keys.LocalMasterSalt;
  auto lengths = keyLengths(config.Profile);
  if (!lengths) return base::Fail(lengths.error());
  if (key.size() != lengths->key || salt.size() != lengths->salt) {
    return base::Fail(base::Errorf("srtp: master key of %d and salt of %d bytes for profile %d",
                                   key.size(), salt.size(), config.Profile));
  }
  std::vector<uint8_t> material(key);
  material.insert(material.end(), salt.begin(), salt.end());
  policy.key = material.data();
  policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
  if (inbound && config.ReplayWindow) policy.window_size = *config.ReplayWindow;
  // Protecting one index twice would reuse a keystream; libsrtp refuses it.
  policy.allow_repeat_tx = 0;
  policy.next = nullptr;
  srtp_t ctx = nullptr;
  srtp_err_status_t s = srtp_create(&ctx, &policy);
  if (s != srtp_err_status_ok) return base::Fail(Status("creating a session", s));
  return ctx;
}

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

void PrepareLibrary() { LibraryStart::Get().Begin(); }

base::Result<KeyLengths> keyLengths(uint16_t profile) {
  switch (profile) {
    case ProtectionProfileAes128CmHmacSha1_80:
    case ProtectionProfileNullHmacSha1_80:
      return KeyLengths{16, 14};
    case ProtectionProfileAeadAes128Gcm:
      return KeyLengths{16, 12};
    case ProtectionProfileAeadAes256Gcm:
      return KeyLengths{32, 12};
    default:
      return base::Fail(base::Errorf("srtp: protection profile %d is not supported", profile));
  }
}

base::Result<SessionKeys> SplitKeyingMaterial(std::span<const uint8_t> material, uint16_t profile,
                                              bool is_client) {
  auto l = keyLengths(profile);
  if (!l) return base::Fail(l.error());
  if (material.size() != 2 * (l->key + l->salt)) {
    return base::Fail(base::Errorf("srtp: %d bytes of keying material, want %d", material.size(),
                                   2 * (l->key + l->salt)));
  }
  auto part = [&](size_t at, size_t n) {
    return std::vector<uint8_t>(material.begin() + static_cast<long>(at),
                                material.begin() + static_cast<long>(at + n));
  };
  auto client_key = part(0, l->key);
  auto server_key = part(l->key, l->key);
  auto client_salt = part(2 * l->key, l->salt);
  auto server_salt = part(2 * l->key + l->salt, l->salt);
  SessionKeys k;
  k.LocalMasterKey = is_client ? client_key : server_key;
  k.LocalMasterSalt = is_client ? client_salt : server_salt;
  k.RemoteMasterKey = is_client ? server_key : client_key;
  k.RemoteMasterSalt = is_client ? server_salt : client_salt;
  return k;
}

// --- ReadStream ---------------------------------------------------------------------------------

ReadStream::ReadStream(std::weak_ptr<Session> session, uint32_t ssrc)
    : session_(std::move(session)), ssrc_(ssrc), buffer_(kStreamBuffer) {}

base::Result<size_t> ReadStream::Read(std::span<uint8_t> b) { return buffer_.Read(b); }

base::Error ReadStream::Close() {
  buffer_.Close();
  if (auto s = session_.lock()) s->removeStream(ssrc_, this);
  return {};
}

// --- Session ------------------------------------------------------------------------------------

Session::Session(bool rtcp, std::shared_ptr<mux::Endpoint> endpoint, base::Logger log)
    : rtcp_(rtcp), endpoint_(std::move(endpoint)), log_(std::move(log)), send_buf_(kMaxPacket) {}

Session::~Session() {
  if (send_ctx_ != nullptr) srtp_dealloc(static_cast<srtp_t>(send_ctx_));
  if (recv_ctx_ != nullptr) srtp_dealloc(static_cast<srtp_t>(recv_ctx_));
}

base::Result<std::shared_ptr<Session>> Session::New(bool rtcp,
                                                    std::shared_ptr<mux::Endpoint> endpoint,
                                                    const Config& config) {
  if (!endpoint) return base::Fail(base::NewError("srtp: no endpoint to run on"));
  if (base::Error err = InitLibrary()) return base::Fail(err);
  base::Logger log = config.LoggerFactory ? config.LoggerFactory->NewLogger(rtcp ? "srtcp" : "srtp")
                                          : base::Logger();
  std::shared_ptr<Session> s(new Session(rtcp, std::move(endpoint), std::move(log)));
  auto send = MakeContext(config, false);
  if (!send) return base::Fail(send.error());
  s->send_ctx_ = *send;
  auto recv = MakeContext(config, true);
  if (!recv) return base::Fail(recv.error());
  s->recv_ctx_ = *recv;
  base::Go(rtcp ? "srtcp read loop" : "srtp read loop", [s] { s->readLoop(); });
  return s;
}

base::Result<std::shared_ptr<ReadStream>> Session::OpenReadStream(uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(streams_mu_);
  if (closed_) return base::Fail(base::kErrClosedPipe);
  auto& stream = streams_[ssrc];
  if (!stream) stream = std::make_shared<ReadStream>(weak_from_this(), ssrc);
  stream->opened_.store(true);
  return stream;
}

base::Result<std::shared_ptr<ReadStream>> Session::AcceptStream() {
  std::unique_lock<std::mutex> lock(streams_mu_);
  pending_cv_.wait(lock, [this] { return closed_ || !pending_.empty(); });
  if (closed_) return base::Fail(base::kErrClosedPipe);
  auto stream = std::move(pending_.front());
  pending_.pop_front();
  return stream;
}

void Session::removeStream(uint32_t ssrc, const ReadStream* stream) {
  std::shared_ptr<ReadStream> gone;  // released after the lock
  std::lock_guard<std::mutex> lock(streams_mu_);
  auto it = streams_.find(ssrc);
  if (it != streams_.end() && it->second.get() == stream) {
    gone = std::move(it->second);
    streams_.erase(it);
  }
}

base::Result<size_t> Session::Write(std::span<const uint8_t> packet) {
  std::lock_guard<std::mutex> lock(send_mu_);
  if (packet.size() + kTrailerRoom > send_buf_.size())
    send_buf_.resize(packet.size() + kTrailerRoom);
  std::memcpy(send_buf_.data(), packet.data(), packet.size());
  int len = static_cast<int>(packet.size());
  auto ctx = static_cast<srtp_t>(send_ctx_);
  srtp_err_status_t s = rtcp_ ? srtp_protect_rtcp(ctx, send_buf_.data(), &len)
                              : srtp_protect(ctx, send_buf_.data(), &len);
  if (s != srtp_err_status_ok) return base::Fail(Status("protecting a packet", s));
  auto n = endpoint_->Write(std::span<const uint8_t>(send_buf_.data(), static_cast<size_t>(len)));
  if (!n) return base::Fail(n.error());
  return *n;
}

void Session::deliver(std::span<const uint8_t> packet) {
  // RTP: the header's SSRC. RTCP: the sender and the sources each packet of the compound is
  // about (report blocks, feedback targets).
  std::vector<uint32_t> ssrcs;
  if (!rtcp_) {
    if (packet.size() >= 12) ssrcs.push_back(Be32(packet.data() + 8));
  } else {
    size_t at = 0;
    while (at + 8 <= packet.size()) {
      const uint8_t* p = packet.data() + at;
      size_t len = (size_t{p[2]} << 8 | p[3]) * 4 + 4;
      if (at + len > packet.size()) break;
      uint8_t type = p[1], count = p[0] & 0x1f;
      ssrcs.push_back(Be32(p + 4));
      size_t blocks = type == 200 ? 28 : type == 201 ? 8 : 0;  // where report blocks start
      if (blocks != 0) {
        for (size_t i = 0; i < count && blocks + 24 * (i + 1) <= len; ++i) {
          ssrcs.push_back(Be32(p + blocks + 24 * i));
        }
      } else if ((type == 205 || type == 206) && len >= 12) {
        ssrcs.push_back(Be32(p + 8));
      }
      at += len;
    }
  }
  bool claimed = false;
  for (size_t i = 0; i < ssrcs.size(); ++i) {
    bool repeat = false;
    for (size_t j = 0; j < i; ++j) repeat |= ssrcs[j] == ssrcs[i];
    if (repeat) continue;
    std::shared_ptr<ReadStream> stream;
    {
      std::lock_guard<std::mutex> lock(streams_mu_);
      auto it = streams_.find(ssrcs[i]);
      if (it != streams_.end()) {
        stream = it->second;
      } else if (!closed_ && pending_.size() < kMaxPendingStreams) {
        // A source nobody opened: offered to whoever accepts streams, with this packet in it.
        stream = std::make_shared<ReadStream>(weak_from_this(), ssrcs[i]);
        streams_.emplace(ssrcs[i], stream);
        pending_.push_back(stream);
        pending_cv_.notify_one();
      }
    }
    if (!stream) continue;
    claimed = true;
    // A full stream buffer drops the packet, as a lossy path would.
    (void)stream->buffer_.Write(packet);
  }
  if (!claimed) unclaimed_.fetch_add(1, std::memory_order_relaxed);
}

void Session::readLoop() {
  std::vector<uint8_t> space(kReadBatch * kMaxPacket);
  std::vector<base::net::PacketConn::Message> msgs(kReadBatch);
  for (size_t i = 0; i < kReadBatch; ++i) {
    msgs[i].buf = std::span<uint8_t>(space).subspan(i * kMaxPacket, kMaxPacket);
  }
  auto ctx = static_cast<srtp_t>(recv_ctx_);
  while (true) {
    auto n = endpoint_->ReadBatch(msgs);
    if (!n) break;
    for (size_t i = 0; i < *n; ++i) {
      if (msgs[i].truncated) continue;
      int len = static_cast<int>(msgs[i].n);
      srtp_err_status_t s = rtcp_ ? srtp_unprotect_rtcp(ctx, msgs[i].buf.data(), &len)
                                  : srtp_unprotect(ctx, msgs[i].buf.data(), &len);
      if (s != srtp_err_status_ok) {
        rejected_.fetch_add(1, std::memory_order_relaxed);
        log_.Debugf("dropping a packet that did not decrypt: error %d", static_cast<int>(s));
        continue;
      }
      deliver(std::span<const uint8_t>(msgs[i].buf.data(), static_cast<size_t>(len)));
    }
  }
  reader_done_.Raise();
}

base::Error Session::Close() {
  std::map<uint32_t, std::shared_ptr<ReadStream>> streams;
  {
    std::lock_guard<std::mutex> lock(streams_mu_);
    if (closed_) return {};
    closed_ = true;
    streams.swap(streams_);
    pending_.clear();
  }
  pending_cv_.notify_all();
  base::Error err = endpoint_->Close();
  for (auto& [ssrc, stream] : streams) stream->buffer_.Close();
  reader_done_.Wait();
  return err;
}

}  // namespace vantrel::webrtc::srtp
