#include "rtc/webrtc/srtp_writer_future.h"

#include "base/io.h"
#include "rtc/webrtc/errors.h"

namespace vantrel::webrtc {

srtpWriterFuture::srtpWriterFuture(SSRC ssrc, std::shared_ptr<DTLSTransport> transport,
                                   std::shared_ptr<const base::Signal> stopCalled)
    : ssrc_(ssrc), transport_(std::move(transport)), stopCalled_(std::move(stopCalled)) {}

base::Error srtpWriterFuture::init(bool returnWhenNoSRTP) {
  const base::Signal& ready = transport_->srtpReadySignal();
  if (!ready.Raised()) {
    if (returnWhenNoSRTP) {
      if (stopCalled_->Raised()) return base::kErrClosedPipe;
      return {};
    }
    base::Select({base::OnSignal(ready), base::OnSignal(*stopCalled_)});
    if (!ready.Raised()) return base::kErrClosedPipe;
  }
  std::lock_guard lock(mu);
  if (closed) return base::kErrClosedPipe;
  auto srtcp = transport_->getSRTCPSession();
  if (!srtcp) return srtcp.error();
  auto rs = (*srtcp)->OpenReadStream(ssrc_);
  if (!rs) return rs.error();
  auto srtp_session = transport_->getSRTPSession();
  if (!srtp_session) return srtp_session.error();
  rtcpReadStream.store(*rs);
  rtpWriteStream.store(*srtp_session);
  return {};
}

base::Error srtpWriterFuture::Close() {
  std::lock_guard lock(mu);
  if (closed) return {};
  closed = true;
  if (auto rs = rtcpReadStream.load()) return rs->Close();
  return {};
}

base::Result<size_t> srtpWriterFuture::Read(std::span<uint8_t> b) {
  if (auto rs = rtcpReadStream.load()) return rs->Read(b);
  if (auto err = init(false)) return base::Fail(err);
  if (auto rs = rtcpReadStream.load()) return rs->Read(b);
  return base::Fail(base::kErrClosedPipe);
}

base::Error srtpWriterFuture::SetReadDeadline(base::Time t) {
  if (auto rs = rtcpReadStream.load()) {
    rs->SetReadDeadline(t);
    return {};
  }
  if (auto err = init(false)) return err;
  if (auto rs = rtcpReadStream.load()) rs->SetReadDeadline(t);
  return {};
}

namespace {
// The packet is marshalled into a buffer of the calling thread, so writing allocates nothing.
std::span<const uint8_t> MarshalInto(const rtp::Header& h, std::span<const uint8_t> payload) {
  thread_local std::vector<uint8_t> buf;
  const uint8_t pad = h.Padding ? h.PaddingSize : 0;
  buf.resize(h.MarshalSize() + payload.size() + pad);
  auto n = h.MarshalTo(buf);
  if (!n) return {};
  std::copy(payload.begin(), payload.end(), buf.begin() + *n);
  if (pad) {
    std::fill(buf.begin() + *n + payload.size(), buf.end() - 1, 0);
    buf.back() = pad;
  } else if (h.Padding) {
    buf[0] &= ~0x20;  // a padding bit with nothing to count
  }
  return std::span<const uint8_t>(buf.data(), *n + payload.size() + pad);
}
}  // namespace

base::Result<size_t> srtpWriterFuture::WriteRTP(const rtp::Header& h,
                                                std::span<const uint8_t> payload) {
  if (auto w = rtpWriteStream.load()) return w->Write(MarshalInto(h, payload));
  if (auto err = init(true)) return base::Fail(err);
  if (auto w = rtpWriteStream.load()) return w->Write(MarshalInto(h, payload));
  return size_t(0);
}

base::Result<size_t> srtpWriterFuture::Write(std::span<const uint8_t> b) {
  if (auto w = rtpWriteStream.load()) return w->Write(b);
  if (auto err = init(true)) return base::Fail(err);
  if (auto w = rtpWriteStream.load()) return w->Write(b);
  return size_t(0);
}

}  // namespace vantrel::webrtc
