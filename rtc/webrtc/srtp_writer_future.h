// The last stage of a sender's encoding: it stands in for the SRTP write stream and the SRTCP
// read stream of the encoding's SSRC, which exist only once the DTLS handshake has finished,
// and opens them on first use. Writes before then are dropped without an error; reads wait for
// the transport or for the sender to stop.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>

#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"
#include "rtc/rtp/packet.h"
#include "rtc/webrtc/dtls_transport.h"
#include "rtc/webrtc/rtp_codec.h"

namespace vantrel::webrtc {

class srtpWriterFuture {
 public:
  // stopCalled is the owning sender's stop signal.
  srtpWriterFuture(SSRC ssrc, std::shared_ptr<DTLSTransport> transport,
                   std::shared_ptr<const base::Signal> stopCalled);

  // Opens both streams once the transport is ready. With returnWhenNoSRTP it does not wait: a
  // transport not yet ready gives success with nothing opened.
  base::Error init(bool returnWhenNoSRTP);
  base::Error Close();
  // One SRTCP packet for the SSRC.
  base::Result<size_t> Read(std::span<uint8_t> b);
  base::Error SetReadDeadline(base::Time t);
  base::Result<size_t> WriteRTP(const rtp::Header& h, std::span<const uint8_t> payload);
  base::Result<size_t> Write(std::span<const uint8_t> b);

  SSRC ssrc() const { return ssrc_; }

 private:
  const SSRC ssrc_;
  const std::shared_ptr<DTLSTransport> transport_;
  const std::shared_ptr<const base::Signal> stopCalled_;
  base::AtomicSharedPtr<srtp::ReadStream> rtcpReadStream;
  base::AtomicSharedPtr<srtp::Session> rtpWriteStream;
  std::mutex mu;        // serialises opening and closing
  bool closed = false;  // guarded by mu
};

}  // namespace vantrel::webrtc
