#include "rtc/sctp/udp_conn.h"

#include <algorithm>

namespace vantrel::sctp {

base::Error BatchConn::ServePackets(PacketHandler handle, HandOverEnd handed_over) {
  if (base::Error err = BeginServePackets(std::move(handle), std::move(handed_over))) return err;
  return FinishServePackets();
}

base::Error BatchConn::BeginServePackets(PacketHandler, HandOverEnd) {
  return base::NewError("sctp: the connection does not hand its packets over");
}

base::Error BatchConn::FinishServePackets() {
  return base::NewError("sctp: the connection does not hand its packets over");
}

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

base::Result<size_t> UdpConn::ReadPackets(std::span<const std::span<uint8_t>> bufs,
                                          std::span<size_t> sizes) {
  if (!first_.empty()) {
    auto n = DoRead(bufs[0]);
    if (!n) return base::Fail(n.error());
    sizes[0] = *n;
    return size_t{1};
  }
  for (;;) {
    rmsgs_.resize(bufs.size());
    for (size_t i = 0; i < bufs.size(); i++) {
      rmsgs_[i] = {};
      rmsgs_[i].buf = bufs[i];
    }
    auto r = pc_->ReadBatch(rmsgs_);
    if (!r) return base::Fail(r.error());
    // Keep the peer's datagrams, in order, at the front; a truncated one is dropped like any
    // datagram too long for the association's read buffer.
    size_t kept = 0;
    for (size_t i = 0; i < *r; i++) {
      const auto& m = rmsgs_[i];
      base::net::AddrPort from(m.addr.Addr().Unmap(), m.addr.Port());
      if (!(from == peer_) || m.truncated) continue;
      if (kept != i) std::copy_n(m.buf.data(), m.n, bufs[kept].data());
      sizes[kept++] = m.n;
    }
    if (kept > 0) return kept;
  }
}

base::Error UdpConn::WritePackets(std::span<const std::vector<uint8_t>> pkts) {
  // A run of packets of one size (a shorter one may end it) goes as one message of segments,
  // which the kernel sends as one (UDP GSO) where it can: a pass of full packets costs one trip
  // through the stack instead of one per packet.
  size_t total = 0;
  for (const auto& p : pkts) total += p.size();
  wbuf_.resize(total);
  wmsgs_.clear();
  size_t off = 0;
  for (size_t i = 0; i < pkts.size();) {
    const size_t seg = pkts[i].size();
    size_t j = i, run = 0;
    while (j < pkts.size() && pkts[j].size() <= seg) {
      std::copy(pkts[j].begin(), pkts[j].end(), wbuf_.begin() + static_cast<ptrdiff_t>(off + run));
      run += pkts[j].size();
      bool shorter = pkts[j].size() < seg;
      j++;
      if (shorter) break;
    }
    base::net::PacketConn::Message m{};
    m.buf = std::span<uint8_t>(wbuf_).subspan(off, run);
    m.addr = peer_;
    m.segment_size = j - i > 1 ? seg : 0;
    wmsgs_.push_back(m);
    off += run;
    i = j;
  }
  return pc_->WriteBatch(wmsgs_);
}

}  // namespace vantrel::sctp
