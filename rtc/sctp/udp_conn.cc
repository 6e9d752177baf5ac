#include "rtc/sctp/udp_conn.h"

namespace vantrel::sctp {

base::Result<size_t> UdpConn::DoRead(std::span<uint8_t> p) {
  for (;;) {
    auto r = pc_->ReadFrom(p);
    if (!r) return base::Fail(r.error());
    base::net::AddrPort from(r->from.Addr().Unmap(), r->from.Port());
    if (from == peer_) return r->n;
  }
}

}  // namespace vantrel::sctp
