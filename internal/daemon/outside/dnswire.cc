#include "internal/daemon/outside/dnswire.h"

#include <algorithm>

#include "base/format.h"
#include "internal/daemon/l3/dnsmsg.h"

namespace vantrel::outside::dnswire {
namespace {

namespace dnsmsg = l3::dnsmsg;

constexpr uint16_t kTypeCNAME = 5;
constexpr size_t kMaxChain = 16;

uint16_t Get16(std::span<const uint8_t> msg, size_t off) {
  return static_cast<uint16_t>(msg[off] << 8 | msg[off + 1]);
}

uint8_t Lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }

std::vector<uint8_t> Lowered(std::vector<uint8_t> wire) {
  for (uint8_t& c : wire) c = Lower(c);
  return wire;
}

// The name's wire form (labels with their lengths, the root's zero), lower-cased.
std::vector<uint8_t> Wire(std::string_view name) {
  std::vector<uint8_t> out;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  while (!name.empty()) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    out.push_back(static_cast<uint8_t>(label.size()));
    for (char c : label) out.push_back(Lower(static_cast<uint8_t>(c)));
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  out.push_back(0);
  return out;
}

// Reads the name at `*pos`, lower-cased, and moves `*pos` past it where it stands. Each pointer
// must lead before the run of labels it ends, so every jump goes strictly backwards.
base::Result<std::vector<uint8_t>> ReadName(std::span<const uint8_t> msg, size_t* pos) {
  std::vector<uint8_t> wire;
  size_t at = *pos;
  size_t run_start = at;
  bool jumped = false;
  for (;;) {
    if (at >= msg.size()) return base::Fail(base::NewError("a name runs past the message"));
    const uint8_t len = msg[at];
    if ((len & 0xc0) == 0xc0) {
      if (at + 1 >= msg.size()) {
        return base::Fail(base::NewError("a pointer runs past the message"));
      }
      const size_t target = Get16(msg, at) & 0x3fff;
      if (target >= run_start) return base::Fail(base::NewError("a pointer does not lead back"));
      if (!jumped) *pos = at + 2;
      jumped = true;
      at = run_start = target;
      continue;
    }
    if ((len & 0xc0) != 0) return base::Fail(base::NewError("a label of unknown kind"));
    if (wire.size() + 1 + len > dnsmsg::kMaxNameLen) {
      return base::Fail(base::NewError("a name longer than 255 bytes"));
    }
    if (at + 1 + len > msg.size()) {
      return base::Fail(base::NewError("a label runs past the message"));
    }
    wire.push_back(len);
    for (size_t i = 0; i < len; ++i) wire.push_back(Lower(msg[at + 1 + i]));
    at += 1 + len;
    if (len == 0) {
      if (!jumped) *pos = at;
      return wire;
    }
  }
}

}  // namespace

bool ValidName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

std::vector<uint8_t> Query(uint16_t id, std::string_view name) {
  std::vector<uint8_t> out(dnsmsg::kHeaderLen);
  dnsmsg::Header h;
  h.id = id;
  h.opcode = dnsmsg::kOpcodeQuery;
  h.recursion_desired = true;
  h.questions = 1;
  dnsmsg::PutHeader(std::span<uint8_t, dnsmsg::kHeaderLen>(out.data(), dnsmsg::kHeaderLen), h);
  std::string_view n = name;
  if (!n.empty() && n.back() == '.') n.remove_suffix(1);
  while (!n.empty()) {
    size_t dot = n.find('.');
    std::string_view label = n.substr(0, dot);
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    n = dot == std::string_view::npos ? std::string_view() : n.substr(dot + 1);
  }
  out.push_back(0);
  for (uint16_t v : {dnsmsg::kTypeA, dnsmsg::kClassIN}) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

base::Result<Answer> ReadAnswer(std::span<const uint8_t> msg, uint16_t id, std::string_view name) {
  base::Result<dnsmsg::Header> h = dnsmsg::ParseHeader(msg);
  if (!h) return base::Fail(h.error());
  if (h->id != id || !h->response || h->opcode != dnsmsg::kOpcodeQuery || h->questions != 1) {
    return base::Fail(base::NewError("a message that answers another question"));
  }
  base::Result<dnsmsg::Question> q = dnsmsg::ParseFirstQuestion(msg, *h);
  if (!q) return base::Fail(q.error());
  std::vector<uint8_t> asked = Wire(name);
  if (Lowered(q->wire) != asked || q->type != dnsmsg::kTypeA || q->klass != dnsmsg::kClassIN) {
    return base::Fail(base::NewError("a message that answers another question"));
  }
  Answer a;
  a.rcode = h->rcode;
  a.truncated = h->truncated;
  if (a.truncated || a.rcode != dnsmsg::kRcodeSuccess) return a;

  // The names that stand for the one asked: itself and the targets of its CNAMEs, at most
  // kMaxChain of them. Records of a chain usually come in order; the rounds take them in any.
  struct Record {
    std::vector<uint8_t> owner;
    uint16_t type;
    std::span<const uint8_t> data;
    std::vector<uint8_t> target;  // a CNAME's
  };
  std::vector<Record> records;
  size_t pos = q->end;
  for (uint16_t i = 0; i < h->answers; ++i) {
    base::Result<std::vector<uint8_t>> owner = ReadName(msg, &pos);
    if (!owner) return base::Fail(owner.error());
    if (pos + 10 > msg.size()) return base::Fail(base::NewError("a record runs past the message"));
    Record r{std::move(*owner), Get16(msg, pos), {}, {}};
    const uint16_t klass = Get16(msg, pos + 2);
    const size_t len = Get16(msg, pos + 8);
    pos += 10;
    if (pos + len > msg.size()) return base::Fail(base::NewError("a record runs past the message"));
    r.data = msg.subspan(pos, len);
    if (klass == dnsmsg::kClassIN && r.type == kTypeCNAME) {
      size_t at = pos;
      base::Result<std::vector<uint8_t>> target = ReadName(msg, &at);
      if (!target || at != pos + len) {
        return base::Fail(base::NewError("a CNAME that does not read"));
      }
      r.target = std::move(*target);
    }
    pos += len;
    if (klass == dnsmsg::kClassIN) records.push_back(std::move(r));
  }
  std::vector<std::vector<uint8_t>> names{asked};
  for (bool grew = true; grew && names.size() < kMaxChain;) {
    grew = false;
    for (const Record& r : records) {
      if (r.type != kTypeCNAME || names.size() >= kMaxChain) continue;
      if (std::find(names.begin(), names.end(), r.owner) == names.end()) continue;
      if (std::find(names.begin(), names.end(), r.target) != names.end()) continue;
      names.push_back(r.target);
      grew = true;
    }
  }
  for (const Record& r : records) {
    if (r.type != dnsmsg::kTypeA || r.data.size() != 4) continue;
    if (std::find(names.begin(), names.end(), r.owner) == names.end()) continue;
    base::net::IP ip = base::net::IP::V4(r.data[0], r.data[1], r.data[2], r.data[3]);
    if (std::find(a.addrs.begin(), a.addrs.end(), ip) == a.addrs.end()) a.addrs.push_back(ip);
  }
  return a;
}

}  // namespace vantrel::outside::dnswire
