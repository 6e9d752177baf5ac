#include "rtc/sctp/udp_conn.h"

#include <algorithm>

namespace vantrel::sctp {

base::Result<size_t> UdpConn::DoRead(std::span<uint8_t> p) {
  if (!first_.empty()) {
    size_t n = std::min(p.size(), first_.size());
    std::copy_n(first_.begin(), n, p.begin());
    first_.clear();
    return n;
  }
  for (;;) {
    auto r = pc_->ReadFrom(p);
    if (!r) return base::Fail(r.error());
    base::net::AddrPort from(r->from.Addr().Unmap(), r->from.Port());
    if (from == peer_) return r->n;
  }
}

}  // namespace vantrel::sctp
