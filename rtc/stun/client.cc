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

base::Result<BindingTransaction> BindingTransaction::New(const base::net::AddrPort& server,
                                                        base::Duration rto) {
  Message req;
  if (Error err = Build(req, kBindingRequest, kTransactionID)) return base::Fail(err);
  BindingTransaction t;
  t.server_ = server;
  t.request_.assign(req.Raw().begin(), req.Raw().end());
  t.id_ = req.ID();
  t.wait_ = rto;
  return t;
}

bool BindingTransaction::Due(base::Time now) {
  if (sends_ >= kBindingMaxSends) return false;
  if (sends_ > 0 && now < next_) return false;
  ++sends_;
  if (sends_ > 1) wait_ *= 2;
  // The wait counts from the send that is made now, not from when it fell due: a driver woken
  // late does not make up for it with a burst.
  next_ = now + wait_;
  return true;
}

std::optional<base::Time> BindingTransaction::NextDue() const {
  if (sends_ == 0 || sends_ >= kBindingMaxSends) return std::nullopt;
  return next_;
}

std::optional<base::Result<XORMappedAddress>> BindingTransaction::Receive(
    std::span<const uint8_t> data, const base::net::AddrPort& from) const {
  if (!SameAddr(from, server_)) return std::nullopt;
  Message resp;
  if (resp.Decode(data)) return std::nullopt;
  if (resp.ID() != id_ || resp.Type().method != Method::kBinding) return std::nullopt;
  const Class c = resp.Type().klass;
  if (c == Class::kErrorResponse) {
    ErrorCodeAttribute code;
    if (Error err = code.GetFrom(resp)) {
      return base::Fail(base::Errorf("%w: %v", errGetXorMappedAddrResponse, err));
    }
    return base::Fail(base::Errorf("%w: %s", errGetXorMappedAddrResponse, code.String()));
  }
  if (c != Class::kSuccessResponse) return std::nullopt;
  XORMappedAddress addr;
  if (Error err = addr.GetFrom(resp)) {
    return base::Fail(base::Errorf("%w: %v", errGetXorMappedAddrResponse, err));
  }
  return addr;
}

base::Result<XORMappedAddress> GetXORMappedAddr(base::net::PacketConn& conn,
                                                const base::net::AddrPort& server,
                                                base::Duration limit) {
  // Socket deadlines are real time.
  base::Clock& clock = base::RealClock();
  std::optional<base::Time> end;
  if (limit > base::Duration::zero()) end = clock.Now() + limit;
  struct ClearDeadline {
    base::net::PacketConn& c;
    ~ClearDeadline() { (void)c.SetReadDeadline(base::Time{}); }
  } clear{conn};

  auto tr = BindingTransaction::New(server);
  if (!tr) return base::Fail(tr.error());
  std::array<uint8_t, 1280> buf;
  for (;;) {
    if (tr->Due(clock.Now())) {
      if (Error err = conn.WriteTo(tr->Request(), server)) return base::Fail(err);
    }
    // Wake for the next retransmission or the end of the limit, whichever comes first.
    std::optional<base::Time> wake = tr->NextDue();
    if (end && (!wake || *end < *wake)) wake = end;
    if (Error err = conn.SetReadDeadline(wake.value_or(base::Time{}))) return base::Fail(err);
    auto got = conn.ReadFrom(buf);
    if (!got) {
      // A datagram too large for any answer we wait for is someone else's: read on.
      if (base::Is(got.error(), base::net::kErrTruncated)) continue;
      // A retransmission fell due: send it. Only the end of the limit ends the wait.
      if (base::Is(got.error(), base::net::kErrDeadlineExceeded) &&
          (!end || clock.Now() < *end)) {
        continue;
      }
      return base::Fail(got.error());
    }
    if (auto outcome = tr->Receive(std::span(buf).first(got->n), got->from)) return *outcome;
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
