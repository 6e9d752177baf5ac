// The readers of what a client sends: the scope line, read through a connection in the pieces
// the input's first byte chooses, and the RPC envelope with its parameters. What is accepted
// must come back the same through its writer, and no byte may be lost or made up on the way to
// HTTP.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/json.h"
#include "internal/fileshost/preamble.h"
#include "internal/fileshost/rpc.h"

namespace {

using namespace vantrel;

// A connection that hands out the input in pieces of a fixed size, then ends.
class MemConn final : public base::net::Conn {
 public:
  MemConn(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  base::Error Close() override { return {}; }
  base::Error CloseWrite() override { return {}; }
  base::Error SetDeadline(base::Time) override { return {}; }
  base::Error SetReadDeadline(base::Time) override { return {}; }
  base::Error SetWriteDeadline(base::Time) override { return {}; }
  base::net::Addr LocalAddr() const override { return {"pipe", "pipe"}; }
  base::net::Addr RemoteAddr() const override { return {"pipe", "pipe"}; }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    if (data_.empty()) return base::Fail(base::kEOF);
    const size_t n = std::min({p.size(), piece_, data_.size()});
    memcpy(p.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }
  base::Error DoWrite(std::span<const uint8_t>) override { return {}; }

 private:
  std::string_view data_;
  size_t piece_;
};

void Check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64 * 97;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto conn = std::make_shared<fileshost::ScopedConn>(std::make_shared<MemConn>(in, piece));
  std::string rest;
  base::Error err = base::ReadAll(*conn, &rest, 1 << 20);
  const fileshost::FilesPreamble* scope = conn->scope();
  if (in.empty() || in[0] != '{') {
    Check(!err && scope == nullptr && rest == in);
  } else if (scope != nullptr) {
    const size_t nl = in.find('\n');
    Check(!err && nl != std::string_view::npos && nl < fileshost::kMaxPreamble);
    Check(rest == in.substr(nl + 1));
    auto again = fileshost::ParsePreamble(fileshost::EncodePreamble(*scope));
    Check(again.has_value() && *again == *scope);
  } else {
    Check(base::Is(err, fileshost::kErrPreambleUnbounded) ||
          base::Is(err, fileshost::kErrPreambleParse));
  }

  if (auto req = fileshost::DecodeReq(in)) {
    std::string s;
    std::vector<std::string> list;
    bool b = false;
    for (const auto& p : req->params.value_or(std::vector<base::json::Json>{})) {
      (void)fileshost::DecodeParam(p, &s);
      (void)fileshost::DecodeParam(p, &list);
      (void)fileshost::DecodeParam(p, &b);
    }
    fileshost::Res res;
    res.id = req->id;
    res.error = req->method;
    std::string line = fileshost::EncodeRes(res);
    Check(!line.empty() && line.back() == '\n');
    auto back = base::json::Parse(line);
    Check(back.has_value() && (*back)["id"].get<int64_t>() == req->id);
    Check(req->method.empty() || (*back)["error"].get<std::string>() == req->method);
  }
  return 0;
}
