#include "internal/daemon/proxy/stream.h"

namespace vantrel::proxy {

base::Result<size_t> DirectStream::Write(std::span<const uint8_t> p) {
  if (base::Error err = conn_->Write(p)) return base::Fail(err);
  return p.size();
}

}  // namespace vantrel::proxy
