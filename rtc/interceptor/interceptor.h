// The RTP interceptor chain: what sits between a peer connection's tracks and its SRTP sessions.
// Each interceptor may wrap the writer of a local stream, the reader of a remote stream, the
// RTCP reader and the RTCP writer; a chain binds them through its interceptors in order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "rtc/rtp/packet.h"
#include "rtc/rtp/rtcp.h"

namespace vantrel::interceptor {

// Values a reader or writer hands along with a packet.
using Attributes = std::map<std::string, std::string>;

struct RTPHeaderExtension {
  std::string URI;
  int ID = 0;
  friend bool operator==(const RTPHeaderExtension&, const RTPHeaderExtension&) = default;
};

struct RTCPFeedback {
  std::string Type;
  std::string Parameter;
  friend bool operator==(const RTCPFeedback&, const RTCPFeedback&) = default;
};

// What the chain learns of a stream when it is bound.
struct StreamInfo {
  std::string ID;
  interceptor::Attributes Attributes;
  uint32_t SSRC = 0;
  uint32_t SSRCRetransmission = 0;
  uint32_t SSRCForwardErrorCorrection = 0;
  uint8_t PayloadType = 0;
  uint8_t PayloadTypeRetransmission = 0;
  uint8_t PayloadTypeForwardErrorCorrection = 0;
  std::vector<RTPHeaderExtension> RTPHeaderExtensions;
  std::string MimeType;
  uint32_t ClockRate = 0;
  uint16_t Channels = 0;
  std::string SDPFmtpLine;
  std::vector<interceptor::RTCPFeedback> RTCPFeedback;

  bool HasFeedback(std::string_view type, std::string_view parameter) const;
  // The id the stream gives an extension URI, 0 when none.
  int ExtensionID(std::string_view uri) const;
};

class RTPWriter {
 public:
  virtual ~RTPWriter() = default;
  virtual base::Result<size_t> Write(const rtp::Header& header, std::span<const uint8_t> payload,
                                     Attributes& a) = 0;
};

class RTPReader {
 public:
  virtual ~RTPReader() = default;
  virtual base::Result<size_t> Read(std::span<uint8_t> b, Attributes& a) = 0;
};

class RTCPReader {
 public:
  virtual ~RTCPReader() = default;
  virtual base::Result<size_t> Read(std::span<uint8_t> b, Attributes& a) = 0;
};

class RTCPWriter {
 public:
  virtual ~RTCPWriter() = default;
  virtual base::Result<size_t> Write(const std::vector<std::shared_ptr<rtp::rtcp::Packet>>& pkts,
                                     Attributes& a) = 0;
};

class Interceptor {
 public:
  virtual ~Interceptor() = default;
  virtual std::shared_ptr<RTCPReader> BindRTCPReader(std::shared_ptr<RTCPReader> reader) {
    return reader;
  }
  virtual std::shared_ptr<RTCPWriter> BindRTCPWriter(std::shared_ptr<RTCPWriter> writer) {
    return writer;
  }
  virtual std::shared_ptr<RTPWriter> BindLocalStream(const StreamInfo&,
                                                     std::shared_ptr<RTPWriter> writer) {
    return writer;
  }
  virtual void UnbindLocalStream(const StreamInfo&) {}
  virtual std::shared_ptr<RTPReader> BindRemoteStream(const StreamInfo&,
                                                      std::shared_ptr<RTPReader> reader) {
    return reader;
  }
  virtual void UnbindRemoteStream(const StreamInfo&) {}
  virtual base::Error Close() { return {}; }
};

// Hands everything back unchanged.
class NoOp final : public Interceptor {};

// The interceptors of one peer connection, bound in order: each wraps what the one before it
// returned.
class Chain final : public Interceptor {
 public:
  explicit Chain(std::vector<std::shared_ptr<Interceptor>> interceptors)
      : interceptors_(std::move(interceptors)) {}
  std::shared_ptr<RTCPReader> BindRTCPReader(std::shared_ptr<RTCPReader> reader) override;
  std::shared_ptr<RTCPWriter> BindRTCPWriter(std::shared_ptr<RTCPWriter> writer) override;
  std::shared_ptr<RTPWriter> BindLocalStream(const StreamInfo& info,
                                             std::shared_ptr<RTPWriter> writer) override;
  void UnbindLocalStream(const StreamInfo& info) override;
  std::shared_ptr<RTPReader> BindRemoteStream(const StreamInfo& info,
                                              std::shared_ptr<RTPReader> reader) override;
  void UnbindRemoteStream(const StreamInfo& info) override;
  // Closes every interceptor; the joined failures.
  base::Error Close() override;

 private:
  const std::vector<std::shared_ptr<Interceptor>> interceptors_;
};

class Factory {
 public:
  virtual ~Factory() = default;
  // An interceptor for the peer connection with this id.
  virtual base::Result<std::shared_ptr<Interceptor>> NewInterceptor(const std::string& id) = 0;
  // A name for diagnostics and tests.
  virtual std::string Name() const = 0;
};

// The factories a peer connection's chain is built from, in the order they were added.
class Registry {
 public:
  void Add(std::shared_ptr<Factory> f) { factories_.push_back(std::move(f)); }
  const std::vector<std::shared_ptr<Factory>>& Factories() const { return factories_; }
  // A chain of one interceptor from each factory; the first failure closes what was made.
  base::Result<std::shared_ptr<Interceptor>> Build(const std::string& id) const;

 private:
  std::vector<std::shared_ptr<Factory>> factories_;
};

// Adapters from functions, for tests and small wrappers.
class RTPWriterFunc final : public RTPWriter {
 public:
  using Fn = std::function<base::Result<size_t>(const rtp::Header&, std::span<const uint8_t>,
                                                Attributes&)>;
  explicit RTPWriterFunc(Fn fn) : fn_(std::move(fn)) {}
  base::Result<size_t> Write(const rtp::Header& h, std::span<const uint8_t> p,
                             Attributes& a) override {
    return fn_(h, p, a);
  }

 private:
  Fn fn_;
};

class RTPReaderFunc final : public RTPReader {
 public:
  using Fn = std::function<base::Result<size_t>(std::span<uint8_t>, Attributes&)>;
  explicit RTPReaderFunc(Fn fn) : fn_(std::move(fn)) {}
  base::Result<size_t> Read(std::span<uint8_t> b, Attributes& a) override { return fn_(b, a); }

 private:
  Fn fn_;
};

class RTCPReaderFunc final : public RTCPReader {
 public:
  using Fn = std::function<base::Result<size_t>(std::span<uint8_t>, Attributes&)>;
  explicit RTCPReaderFunc(Fn fn) : fn_(std::move(fn)) {}
  base::Result<size_t> Read(std::span<uint8_t> b, Attributes& a) override { return fn_(b, a); }

 private:
  Fn fn_;
};

class RTCPWriterFunc final : public RTCPWriter {
 public:
  using Fn = std::function<base::Result<size_t>(
      const std::vector<std::shared_ptr<rtp::rtcp::Packet>>&, Attributes&)>;
  explicit RTCPWriterFunc(Fn fn) : fn_(std::move(fn)) {}
  base::Result<size_t> Write(const std::vector<std::shared_ptr<rtp::rtcp::Packet>>& p,
                             Attributes& a) override {
    return fn_(p, a);
  }

 private:
  Fn fn_;
};

}  // namespace vantrel::interceptor
