#include "rtc/stun/client.h"

#include <array>
#include <string>

#include "base/clock.h"
#include "base/format.h"

namespace vantrel::stun {

namespace {

bool SameAddr(const base::net::AddrPort& a, const base::net::AddrPort& b) {
  return a.Addr().Unmap().WithZone("") == b.Addr().Unmap().WithZone("") && a.Port() == b.Port();
}

}  // namespace

base::Result<XORMappedAddress> GetXORMappedAddr(base::net::PacketConn& conn,
                                                const base::net::AddrPort& server,
                                                base::Duration limit) {
  if (limit > base::Duration::zero()) {
    if (Error err = conn.SetReadDeadline(base::RealClock().Now() + limit)) return base::Fail(err);
  }
  struct ClearDeadline {
    base::net::PacketConn& c;
    ~ClearDeadline() { (void)c.SetReadDeadline(base::Time{}); }
  } clear{conn};

  Message req;
  if (Error err = Build(req, kBindingRequest, kTransactionID)) return base::Fail(err);
  if (Error err = conn.WriteTo(req.Raw(), server)) return base::Fail(err);

  std::array<uint8_t, 1280> buf;
  Message resp;
  for (;;) {
    auto got = conn.ReadFrom(buf);
    if (!got) {
      // A datagram too large for any answer we wait for is someone else's: read on.
      if (base::Is(got.error(), base::net::kErrTruncated)) continue;
      return base::Fail(got.error());
    }
    if (!SameAddr(got->from, server)) continue;
    if (resp.Decode(std::span(buf).first(got->n))) continue;
    if (resp.ID() != req.ID() || resp.Type().method != Method::kBinding) continue;
    const Class c = resp.Type().klass;
    if (c == Class::kErrorResponse) {
      ErrorCodeAttribute code;
      if (Error err = code.GetFrom(resp)) {
        return base::Fail(base::Errorf("%w: %v", errGetXorMappedAddrResponse, err));
      }
      return base::Fail(base::Errorf("%w: %s", errGetXorMappedAddrResponse, code.String()));
    }
    if (c != Class::kSuccessResponse) continue;
    XORMappedAddress addr;
    if (Error err = addr.GetFrom(resp)) {
      return base::Fail(base::Errorf("%w: %v", errGetXorMappedAddrResponse, err));
    }
    return addr;
  }
}

Error AssertUsername(const Message& m, std::string_view expected) {
  auto v = m.Get(attr::kUsername);
  if (!v) return v.error();
  const std::string actual(v->begin(), v->end());
  if (actual == expected) return {};
  return base::Errorf("%w expected(%x) actual(%x)", errMismatchUsername, std::string(expected),
                      actual);
}

}  // namespace vantrel::stun
