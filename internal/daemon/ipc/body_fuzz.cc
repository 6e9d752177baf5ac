// Feeds outside bytes to the control socket's two readers of local input: the request body
// decoder and the lane frame reader. A body that decodes must write and decode back to the same
// values; frames must stay within the buffer and come out again byte for byte when written.
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/json.h"
#include "internal/daemon/ipc/door.h"
#include "internal/daemon/ipc/server.h"

namespace {

class Bytes final : public vantrel::base::Reader {
 public:
  explicit Bytes(std::string_view s) : s_(s) {}
  size_t Left() const { return s_.size() - pos_; }

 protected:
  vantrel::base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    if (pos_ == s_.size()) return vantrel::base::Fail(vantrel::base::kEOF);
    // Short reads, as a socket gives them.
    size_t n = std::min({p.size(), s_.size() - pos_, size_t{7}});
    memcpy(p.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

class Sink final : public vantrel::base::Writer {
 public:
  std::string out;

 protected:
  vantrel::base::Error DoWrite(std::span<const uint8_t> p) override {
    out.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string device, password;
  bool on = false, detach = false;
  ipc::Field fields[] = {
      {"device", &device}, {"on", &on}, {"detach", &detach}, {"password", &password}};
  if (!ipc::DecodeFields(in, "fuzzRequest", fields)) {
    base::json::Writer w;
    w.BeginObject().String("device", device).Bool("on", on).Bool("detach", detach);
    w.String("password", password).EndObject();
    auto text = w.Finish();
    if (!text) std::abort();
    std::string device2, password2;
    bool on2 = false, detach2 = false;
    ipc::Field again[] = {
        {"device", &device2}, {"on", &on2}, {"detach", &detach2}, {"password", &password2}};
    if (ipc::DecodeFields(*text, "fuzzRequest", again)) std::abort();
    // Texts come back as the decoder made them valid (invalid UTF-8 already replaced).
    if (device2 != device || password2 != password || on2 != on || detach2 != detach) {
      std::abort();
    }
  }

  for (size_t cap : {size_t{100}, ipc::kMaxLaneFrame}) {
    Bytes r(in);
    std::vector<uint8_t> buf(cap);
    Sink again;
    size_t consumed = 0;
    for (;;) {
      size_t before = r.Left();
      auto frame = ipc::ReadLaneFrame(r, buf);
      if (!frame) break;
      if (frame->size() > cap || frame->data() != buf.data()) std::abort();
      if (before - r.Left() != frame->size() + 2) std::abort();
      consumed += frame->size() + 2;
      if (ipc::WriteLaneFrame(again, *frame)) std::abort();
    }
    if (again.out != in.substr(0, consumed)) std::abort();
  }
  return 0;
}
