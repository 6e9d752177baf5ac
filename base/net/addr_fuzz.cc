// Fuzzes the readers of addresses, address-port pairs and prefixes ("192.0.2.1",
// "[fe80::1%eth0]:443", "10.0.0.0/8") and of host:port texts, as settings, rules and peers hand
// them over. The input's first line and the rest are read alike. Whatever reads writes back as text
// that reads as the same value; a prefix masks to itself once masked, holds its own masked address
// and overlaps itself, and overlapping is the same seen from either side.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/net/addr.h"

using namespace vantrel::base::net;

namespace {

void One(std::string_view text) {
  if (auto ip = IP::Parse(text)) {
    auto again = IP::Parse(ip->String());
    if (!again || *again != *ip) std::abort();
    if (ip->Unmap().Unmap() != ip->Unmap()) std::abort();
  }
  if (auto ap = AddrPort::Parse(text)) {
    auto again = AddrPort::Parse(ap->String());
    if (!again || *again != *ap) std::abort();
  }
  if (auto p = Prefix::Parse(text)) {
    auto again = Prefix::Parse(p->String());
    if (!again || *again != *p) std::abort();
    const Prefix m = p->Masked();
    if (m.Masked() != m || !m.Overlaps(*p) || !p->Overlaps(m)) std::abort();
    if (p->Addr().Zone().empty() && !m.Contains(m.Addr())) std::abort();
  }
  if (auto hp = SplitHostPort(text)) {
    auto again = SplitHostPort(JoinHostPort(hp->first, hp->second));
    if (!again || *again != *hp) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view a = in.substr(0, nl);
  const std::string_view b = nl == std::string_view::npos ? "" : in.substr(nl + 1);
  One(a);
  One(b);
  auto pa = Prefix::Parse(a);
  auto pb = Prefix::Parse(b);
  if (pa && pb && pa->Overlaps(*pb) != pb->Overlaps(*pa)) std::abort();
  if (auto ip = IP::Parse(b);
      ip && pa && pa->Contains(*ip) && !pa->Overlaps(Prefix(*ip, ip->BitLen()))) {
    std::abort();
  }
  return 0;
}
