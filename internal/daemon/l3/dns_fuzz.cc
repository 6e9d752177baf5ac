// Fuzzes what the DNS server and the "resolve" door read from outside: a datagram through the
// whole answer (header, first question, names, the suffix split, every verdict), the door's line
// reader, and the asking side's reading of a reply. No crash; every reply reads back as a
// response to the same question, sized as its counts say (or, to another opcode than QUERY, as
// "not implemented"); every line read is a prefix of the input that ended with a line feed within
// the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "internal/daemon/l3/ask.h"
#include "internal/daemon/l3/dns.h"
#include "internal/daemon/l3/dnsmsg.h"
#include "internal/daemon/proxy/stream.h"

namespace {

using namespace vantrel;
namespace net = base::net;

// Gives the input in pieces of `piece` bytes and takes whatever is written.
class ScriptedStream final : public proxy::Stream {
 public:
  ScriptedStream(std::string_view input, size_t piece) : input_(input), piece_(piece) {}
  uint64_t BufferedAmount() override { return 0; }
  base::Error Close() override { return {}; }
  bool Live() override { return true; }
  using Stream::Write;
  base::Result<size_t> Write(std::span<const uint8_t> p) override {
    if (p.size() > proxy::kMaxMessage) std::abort();
    return p.size();
  }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    if (input_.empty()) return base::Fail(base::kEOF);
    const size_t n = std::min({p.size(), piece_, input_.size()});
    std::copy_n(input_.begin(), n, p.begin());
    input_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view input_;
  const size_t piece_;
};

l3::Resolver FuzzResolver() {
  l3::Resolver r;
  r.names = l3::NewNames();
  r.suffix = "vantrel.internal";
  r.carry = [](const base::Context&, const std::string& name) {
    return static_cast<l3::Carried>(name.size() % 3);
  };
  r.resolve = [](const base::Context&, const std::string& name) -> base::Result<l3::Addrs> {
    if (name.size() % 2) return base::Fail(base::NewError("no"));
    return l3::Addrs{net::IP::V4(93, 184, 216, 34), *net::IP::Parse("2001:db8::1")};
  };
  r.escaped = l3::NewEscapes({"control.example"});
  r.escaped->Answer({{"control.example", {net::IP::V4(192, 0, 2, 7)}}});
  return r;
}

void CheckReply(std::span<const uint8_t> query, const std::vector<uint8_t>& reply) {
  auto qh = l3::dnsmsg::ParseHeader(query);
  auto rh = l3::dnsmsg::ParseHeader(reply);
  if (!qh || !rh || !rh->response || rh->id != qh->id || rh->opcode != qh->opcode) std::abort();
  auto qq = l3::dnsmsg::ParseFirstQuestion(query, *qh);
  // Another opcode than QUERY: "not implemented", with the question when one reads.
  if (qh->opcode != l3::dnsmsg::kOpcodeQuery) {
    if (rh->rcode != l3::dnsmsg::kRcodeNotImplemented || rh->answers != 0) std::abort();
    if (!qq) {
      if (rh->questions != 0 || reply.size() != l3::dnsmsg::kHeaderLen) std::abort();
      return;
    }
  }
  if (!qq || rh->questions != 1 || rh->truncated) std::abort();
  auto rq = l3::dnsmsg::ParseFirstQuestion(reply, *rh);
  if (!rq || rq->wire != qq->wire || rq->name != qq->name || rq->type != qq->type ||
      rq->klass != qq->klass) {
    std::abort();
  }
  if (reply.size() != rq->end + 16 * size_t{rh->answers}) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const l3::Resolver resolver = FuzzResolver();
  const std::span<const uint8_t> input(data, size);
  if (auto reply = l3::AnswerQuery(base::Background(), resolver, input)) CheckReply(input, *reply);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t piece = size ? 1 + data[0] % 64 : 1;
  ScriptedStream lines(text, piece);
  if (auto line = l3::ReadAskLine(lines)) {
    if (line->size() >= l3::kMaxAskLine || line->find('\n') != std::string::npos ||
        !text.starts_with(*line + "\n")) {
      std::abort();
    }
  }

  ScriptedStream reply(text, piece);
  (void)l3::AskOver(reply, "nas.example");
  return 0;
}
