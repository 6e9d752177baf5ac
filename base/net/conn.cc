#include "base/net/conn.h"

#include <algorithm>

#include "base/format.h"

namespace vantrel::base::net {

std::optional<AddrPort> Addr::IPPort() const {
  if (!network.starts_with("tcp") && !network.starts_with("udp")) return std::nullopt;
  auto ap = AddrPort::Parse(text);
  if (!ap) return std::nullopt;
  return *ap;
}

Result<PeerCred> Conn::PeerCredentials() const {
  return Fail(Errorf("peer credentials: %s connections have none", RemoteAddr().network));
}

std::optional<Result<size_t>> Conn::ReadNow(std::span<uint8_t>) { return std::nullopt; }
std::optional<Result<size_t>> Conn::WriteNow(std::span<const uint8_t>) { return std::nullopt; }

namespace {

Error Unsupported(const PacketConn& c, const char* what) {
  return Errorf("%s %s: not supported", what, c.LocalAddr().network);
}

}  // namespace

Result<size_t> PacketConn::ReadBatch(std::span<Message> msgs) {
  if (msgs.empty()) return 0;
  Message& m = msgs[0];
  auto p = ReadFrom(m.buf);
  m.truncated = !p && Is(p.error(), kErrTruncated);
  if (!p && !m.truncated) return Fail(p.error());
  m.n = p ? p->n : m.buf.size();
  m.addr = p ? p->from : AddrPort();
  m.local = p ? p->local : IP();
  m.ifindex = p ? p->ifindex : 0;
  m.segment_size = p ? p->segment_size : 0;
  return 1;
}

Error PacketConn::WriteBatch(std::span<const Message> msgs, size_t* sent) {
  size_t done = 0;
  for (const Message& m : msgs) {
    const size_t step = m.segment_size > 0 ? m.segment_size : m.buf.size();
    size_t off = 0;
    do {
      const size_t len = std::min(step, m.buf.size() - off);
      if (Error err = WriteTo(m.buf.subspan(off, len), m.addr)) {
        if (sent != nullptr) *sent = done;
        return err;
      }
      off += len;
    } while (off < m.buf.size());
    ++done;
  }
  if (sent != nullptr) *sent = done;
  return {};
}

Error PacketConn::SetReadBuffer(int) { return Unsupported(*this, "set read buffer"); }
Error PacketConn::SetWriteBuffer(int) { return Unsupported(*this, "set write buffer"); }
Error PacketConn::SetDontFragment(bool) { return Unsupported(*this, "set don't-fragment"); }
Error PacketConn::SetGRO(bool) { return Unsupported(*this, "set GRO"); }

}  // namespace vantrel::base::net
