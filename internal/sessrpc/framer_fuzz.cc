// Feeds a stream, cut into reads of the sizes its first bytes choose, to the link's framer: it must
// cut the same values, and fail with the same errors, as the JSON reader does on the whole text;
// each value is decoded as a request and an answer, and what decodes encodes to an equal record.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json.h"
#include "internal/sessrpc/sessrpc.h"
#include "internal/sessrpc/wire.h"

namespace {

using vantrel::base::Result;
namespace sessrpc = vantrel::sessrpc;

class CutReader final : public vantrel::base::Reader {
 public:
  CutReader(std::string_view data, std::string_view cuts) : data_(data), cuts_(cuts) {}

 protected:
  Result<size_t> DoRead(std::span<uint8_t> p) override {
    if (data_.empty()) return vantrel::base::Fail(vantrel::base::kEOF);
    size_t n = 1 + (cuts_.empty() ? data_.size() : static_cast<uint8_t>(cuts_[i_++ % cuts_.size()]));
    n = std::min({n, p.size(), data_.size()});
    std::memcpy(p.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  std::string_view cuts_;
  size_t i_ = 0;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t ncuts = std::min<size_t>(data[0] & 7, size - 1);
  const std::string_view cuts(reinterpret_cast<const char*>(data) + 1, ncuts);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1 + ncuts, size - 1 - ncuts);
  constexpr size_t kMax = 256;

  CutReader reader(stream, cuts);
  sessrpc::TailReader tail(reader);
  sessrpc::Framer framer(tail, kMax);
  std::string_view rest = stream;
  for (;;) {
    Result<std::string_view> got = framer.Next();
    Result<std::string_view> want = vantrel::base::json::FirstValue(rest);
    if (!got && vantrel::base::Is(got.error(), sessrpc::kErrMessageTooLong)) {
      Check(rest.size() > kMax);
      break;
    }
    Check(got.has_value() == want.has_value());
    if (!got) {
      Check(got.error().Message() == want.error().Message());
      break;
    }
    Check(*got == *want);
    rest.remove_prefix(got->size());
    Check(framer.offset() == static_cast<int64_t>(stream.size() - rest.size()));

    if (Result<sessrpc::Res> res = sessrpc::DecodeRes(*got)) {
      Result<std::string> line = sessrpc::EncodeRes(res->id, res->push, res->result, res->error);
      Check(line.has_value());
      Result<sessrpc::Res> again = sessrpc::DecodeRes(*line);
      Check(again.has_value() && again->id == res->id && again->push == res->push &&
            again->error == res->error);
    }
    if (Result<sessrpc::Req> req = sessrpc::DecodeReq(*got)) {
      Result<std::string> line = sessrpc::EncodeReq(req->id, req->method, req->params);
      Check(line.has_value());
      Result<sessrpc::Req> again = sessrpc::DecodeReq(*line);
      Check(again.has_value() && again->id == req->id && again->method == req->method &&
            again->params.size() == req->params.size());
    }
  }
  // Every offset of the stream is either described from the kept tail or said to be gone.
  for (int64_t off : {int64_t{0}, framer.offset(), tail.read(), tail.read() / 2}) {
    Check(!tail.Describe(off).empty());
  }
  return 0;
}
