// Feeds arbitrary bytes, as a TURN server's answer on a peer connection, to the reader of one
// STUN message from a stream: nothing may crash, and a message it returns fits in the bytes given.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/io.h"
#include "rtc/turn/tcp_allocation.h"

using namespace vantrel;

namespace {

class SpanReader final : public base::Reader {
 public:
  explicit SpanReader(std::span<const uint8_t> b) : b_(b) {}

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    if (b_.empty()) return base::Fail(base::kEOF);
    // Short reads, as a stream gives them.
    const size_t n = std::min({p.size(), b_.size(), size_t{7}});
    std::copy_n(b_.begin(), n, p.begin());
    b_ = b_.subspan(n);
    return n;
  }

 private:
  std::span<const uint8_t> b_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SpanReader r({data, size});
  auto m = turn::readSTUNMessage(r);
  if (m && m->Raw().size() > size) std::abort();
  return 0;
}
