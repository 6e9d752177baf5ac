// Building DNS queries and reading replies in the tests of the DNS server, and asking the exit
// through the two sides of the "resolve" door.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/conn.h"
#include "base/task.h"
#include "internal/daemon/l3/ask.h"
#include "internal/daemon/l3/dnsmsg.h"
#include "internal/daemon/proxy/stream.h"

namespace vantrel::l3::dnstest {

// The wire form of a dotted name ("nas.vantrel.internal", with or without a trailing dot).
inline std::vector<uint8_t> WireName(std::string_view name) {
  std::vector<uint8_t> out;
  while (!name.empty()) {
    const size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out.push_back(0);
  return out;
}

struct QuestionSpec {
  std::string name;
  uint16_t type = dnsmsg::kTypeA;
  uint16_t klass = dnsmsg::kClassIN;
};

// A query with the given id and recursion desired flag, and each question in turn.
inline std::vector<uint8_t> Query(uint16_t id, bool rd, const std::vector<QuestionSpec>& qs,
                                  bool response = false) {
  dnsmsg::Header h;
  h.id = id;
  h.recursion_desired = rd;
  h.response = response;
  h.questions = static_cast<uint16_t>(qs.size());
  std::vector<uint8_t> out(dnsmsg::kHeaderLen);
  dnsmsg::PutHeader(std::span<uint8_t, dnsmsg::kHeaderLen>(out.data(), dnsmsg::kHeaderLen), h);
  for (const auto& q : qs) {
    auto wire = WireName(q.name);
    out.insert(out.end(), wire.begin(), wire.end());
    for (uint16_t v : {q.type, q.klass}) {
      out.push_back(static_cast<uint8_t>(v >> 8));
      out.push_back(static_cast<uint8_t>(v));
    }
  }
  return out;
}

inline std::vector<uint8_t> Query(uint16_t id, const std::string& name,
                                  uint16_t type = dnsmsg::kTypeA) {
  return Query(id, true, {{name, type}});
}

struct Record {
  std::string addr;
  uint32_t ttl = 0;
  friend bool operator==(const Record&, const Record&) = default;
};

// A reply read back: its header, its question, and its A records (each checked to name the
// question through a pointer to it).
struct ReadReply {
  dnsmsg::Header header;
  dnsmsg::Question question;
  std::vector<Record> answers;
  bool ok = false;
};

inline ReadReply Read(const std::vector<uint8_t>& msg) {
  ReadReply r;
  auto h = dnsmsg::ParseHeader(msg);
  if (!h) return r;
  r.header = *h;
  auto q = dnsmsg::ParseFirstQuestion(msg, *h);
  if (!q) return r;
  r.question = *q;
  size_t off = q->end;
  for (int i = 0; i < h->answers; ++i) {
    if (off + 16 > msg.size()) return r;
    const uint8_t* a = msg.data() + off;
    if (a[0] != 0xc0 || a[1] != 12 || a[2] != 0 || a[3] != 1 || a[4] != 0 || a[5] != 1 ||
        a[10] != 0 || a[11] != 4) {
      return r;
    }
    const uint32_t ttl = uint32_t{a[6]} << 24 | uint32_t{a[7]} << 16 | uint32_t{a[8]} << 8 | a[9];
    r.answers.push_back({std::to_string(a[12]) + "." + std::to_string(a[13]) + "." +
                             std::to_string(a[14]) + "." + std::to_string(a[15]),
                         ttl});
    off += 16;
  }
  r.ok = off == msg.size();
  return r;
}

// One question to the exit over a fresh socket pair: this side asks with AskOver, the far side
// serves the "resolve" door with `lookup`.
inline base::Result<Addrs> AskThroughTheDoor(const std::string& name, const LookupFunc& lookup) {
  auto pair = base::net::SocketPair();
  if (!pair) return base::Fail(pair.error());
  auto far = std::make_shared<proxy::DirectStream>(pair->second);
  auto door = base::Go("resolve door", [far, lookup] {
    (void)ServeAsk(*far, lookup);
    (void)far->Close();
  });
  proxy::DirectStream near(pair->first);
  auto got = AskOver(near, name);
  (void)near.Close();
  door.Join();
  return got;
}

}  // namespace vantrel::l3::dnstest
