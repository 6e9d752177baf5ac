// The RTP interceptor chain as the transports see it: a chain binds readers of remote streams
// and of RTCP, and may wrap them. The chain that does nothing is what the API holds until media
// interceptors are registered.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace vantrel::webrtc::interceptor {

// Values a reader hands along with a packet.
using Attributes = std::map<std::string, std::string>;

// What the chain learns of a stream when it is bound.
struct StreamInfo {
  std::string ID;
  uint32_t SSRC = 0;
  interceptor::Attributes Attributes;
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

class Interceptor {
 public:
  virtual ~Interceptor() = default;
  virtual std::shared_ptr<RTCPReader> BindRTCPReader(std::shared_ptr<RTCPReader> reader) = 0;
  virtual std::shared_ptr<RTPReader> BindRemoteStream(const StreamInfo& info,
                                                      std::shared_ptr<RTPReader> reader) = 0;
  virtual void UnbindRemoteStream(const StreamInfo& info) = 0;
  virtual base::Error Close() = 0;
};

// Hands every reader back unchanged.
class NoOp final : public Interceptor {
 public:
  std::shared_ptr<RTCPReader> BindRTCPReader(std::shared_ptr<RTCPReader> reader) override {
    return reader;
  }
  std::shared_ptr<RTPReader> BindRemoteStream(const StreamInfo&,
                                              std::shared_ptr<RTPReader> reader) override {
    return reader;
  }
  void UnbindRemoteStream(const StreamInfo&) override {}
  base::Error Close() override { return {}; }
};

// The interceptors a peer connection's chain is built from; none are registered yet, so every
// chain does nothing.
class Registry {
 public:
  base::Result<std::shared_ptr<Interceptor>> Build(const std::string& id) const {
    (void)id;
    return std::shared_ptr<Interceptor>(std::make_shared<NoOp>());
  }
};

}  // namespace vantrel::webrtc::interceptor
