// A stream over another that fails as a test tells it to: its writes throw (the code carrying
// the connection crashes), or its reads fail where the stream below ended (a tunnel that broke
// under its bytes). Readiness notices pass through. And the body such a test sends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "internal/daemon/proxy/stream.h"

namespace vantrel::l3test {

class FaultyStream final : public proxy::MessageStream, public proxy::ReadNotifier {
 public:
  enum Fault { kWritesThrow, kBreaksAtEnd };
  // `inner` must give readiness notices.
  FaultyStream(std::shared_ptr<proxy::MessageStream> inner, Fault fault)
      : inner_(std::move(inner)), notices_(dynamic_cast<proxy::ReadNotifier*>(inner_.get())),
        fault_(fault) {}
  uint64_t BufferedAmount() override { return 0; }
  base::Error Close() override { return inner_->Close(); }
  bool Live() override { return true; }
  using proxy::Stream::Write;
  base::Result<size_t> Write(std::span<const uint8_t> p) override {
    if (fault_ == kWritesThrow) throw std::runtime_error("the write broke");
    return inner_->Write(p);
  }
  base::Result<Message> ReadDataChannel(std::span<uint8_t> p) override {
    auto m = inner_->ReadDataChannel(p);
    if (fault_ == kBreaksAtEnd && !m && base::Is(m.error(), base::kEOF)) {
      return base::Fail(base::NewError("the path died"));
    }
    return m;
  }
  base::Result<size_t> WriteDataChannel(std::span<const uint8_t> p, bool) override {
    return Write(p);
  }
  bool ReadReady() override { return notices_->ReadReady(); }
  bool OnReadable(std::function<void()> fn) override { return notices_->OnReadable(std::move(fn)); }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    auto m = ReadDataChannel(p);
    if (!m) return base::Fail(m.error());
    return m->n;
  }

 private:
  const std::shared_ptr<proxy::MessageStream> inner_;
  proxy::ReadNotifier* const notices_;
  const Fault fault_;
};

// `messages` messages of kMaxMessage bytes, a pattern that shows a byte out of place, written to
// `s` and then closed: the body, or nothing when a write failed.
inline std::optional<std::vector<uint8_t>> SendBodyAndClose(proxy::Stream& s, size_t messages) {
  std::vector<uint8_t> body(messages * proxy::kMaxMessage);
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<uint8_t>(i * 13 + i / 4096);
  for (size_t off = 0; off < body.size(); off += proxy::kMaxMessage) {
    if (!s.Write(std::span<const uint8_t>(body).subspan(off, proxy::kMaxMessage))) {
      return std::nullopt;
    }
  }
  (void)s.Close();
  return body;
}

}  // namespace vantrel::l3test
