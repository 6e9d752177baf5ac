#include "rtc/mdns/message.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"

namespace vantrel::mdns {

namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxName = 255;
constexpr size_t kMaxLabel = 63;

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}

  bool U16(uint16_t* v) {
    if (b_.size() - pos_ < 2) return false;
    *v = static_cast<uint16_t>(b_[pos_] << 8 | b_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t* v) {
    uint16_t hi, lo;
    if (!U16(&hi) || !U16(&lo)) return false;
    *v = static_cast<uint32_t>(hi) << 16 | lo;
    return true;
  }
  bool Bytes(size_t n, std::vector<uint8_t>* out) {
    if (b_.size() - pos_ < n) return false;
    out->assign(b_.begin() + static_cast<ptrdiff_t>(pos_),
                b_.begin() + static_cast<ptrdiff_t>(pos_ + n));
    pos_ += n;
    return true;
  }

  // A name at the read position; the position moves past it (past its first pointer, when it
  // has one). Each pointer must point before the place it was read from, so every jump goes
  // backwards and the walk ends.
  base::Error Name(std::string* out) {
    out->clear();
    size_t at = pos_;
    size_t wire = 1;  // the written length: the labels with their length bytes, and the root
    bool jumped = false;
    for (;;) {
      if (at >= b_.size()) return base::Errorf("%w: name runs past the end", ErrMalformed);
      const uint8_t len = b_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= b_.size()) return base::Errorf("%w: cut name pointer", ErrMalformed);
        const size_t target = static_cast<size_t>(len & 0x3F) << 8 | b_[at + 1];
        if (target >= at) return base::Errorf("%w: name pointer does not point back", ErrMalformed);
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      if ((len & 0xC0) != 0) return base::Errorf("%w: unknown label type", ErrMalformed);
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        return {};
      }
      if (at + 1 + len > b_.size()) return base::Errorf("%w: label runs past the end", ErrMalformed);
      wire += 1 + len;
      if (wire > kMaxName) return base::Errorf("%w: name longer than 255 bytes", ErrMalformed);
      if (!out->empty()) out->push_back('.');
      // A dot or backslash inside a label is escaped, so that the text tells labels apart as the
      // wire does: one label "a.b" is not the two labels "a" and "b".
      for (size_t i = at + 1; i < at + 1 + len; ++i) {
        const char c = static_cast<char>(b_[i]);
        if (c == '.' || c == '\\') out->push_back('\\');
        out->push_back(c);
      }
      at += 1 + len;
    }
  }

  base::Error Resource(mdns::Resource* r) {
    if (base::Error err = Name(&r->name)) return err;
    uint16_t len;
    if (!U16(&r->type) || !U16(&r->klass) || !U32(&r->ttl) || !U16(&len)) {
      return base::Errorf("%w: cut resource record", ErrMalformed);
    }
    if (!Bytes(len, &r->data)) return base::Errorf("%w: record data runs past the end", ErrMalformed);
    return {};
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// The name without its root: a final dot that is not escaped.
std::string_view WithoutRoot(std::string_view name) {
  if (!name.ends_with('.')) return name;
  size_t slashes = 0;
  while (slashes + 1 < name.size() && name[name.size() - 2 - slashes] == '\\') ++slashes;
  if (slashes % 2 == 0) name.remove_suffix(1);
  return name;
}

// The labels of a name in text form: unescaped dots separate them, and "\." and "\\" stand for
// a dot and a backslash inside a label. nullopt for a backslash escaping anything else.
std::optional<std::vector<std::string>> Labels(std::string_view name) {
  name = WithoutRoot(name);
  std::vector<std::string> labels;
  if (name.empty()) return labels;
  labels.emplace_back();
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '.') {
      labels.emplace_back();
      continue;
    }
    if (c == '\\') {
      if (i + 1 == name.size() || (name[i + 1] != '.' && name[i + 1] != '\\')) return std::nullopt;
      labels.back().push_back(name[++i]);
      continue;
    }
    labels.back().push_back(c);
  }
  return labels;
}

// Writes a name that ValidName accepts.
void PutName(std::vector<uint8_t>& out, std::string_view name) {
  for (const std::string& label : Labels(name).value_or(std::vector<std::string>{})) {
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
}

base::Error PutResource(std::vector<uint8_t>& out, const Resource& r) {
  if (!ValidName(r.name)) return base::Errorf("invalid DNS name %q", r.name);
  if (r.data.size() > 0xFFFF) return base::NewError("DNS record data longer than 65535 bytes");
  PutName(out, r.name);
  PutU16(out, r.type);
  PutU16(out, r.klass);
  PutU16(out, static_cast<uint16_t>(r.ttl >> 16));
  PutU16(out, static_cast<uint16_t>(r.ttl));
  PutU16(out, static_cast<uint16_t>(r.data.size()));
  out.insert(out.end(), r.data.begin(), r.data.end());
  return {};
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<base::net::IP> Resource::Address() const {
  if (type == kTypeA && data.size() == 4) {
    return base::net::IP::V4(std::array<uint8_t, 4>{data[0], data[1], data[2], data[3]});
  }
  if (type == kTypeAAAA && data.size() == 16) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), data.data(), 16);
    return base::net::IP::V6(b);
  }
  return std::nullopt;
}

base::Result<Message> Parse(std::span<const uint8_t> b) {
  if (b.size() < kHeaderSize) return base::Fail(base::Errorf("%w: short header", ErrMalformed));
  Reader r(b);
  Message m;
  uint16_t counts[4];
  (void)r.U16(&m.id);
  (void)r.U16(&m.flags);
  for (uint16_t& c : counts) (void)r.U16(&c);
  // Every entry takes at least 5 (question) or 11 (record) bytes, so counts larger than the
  // message can hold fail as soon as the bytes run out; nothing is reserved ahead from them.
  for (uint16_t i = 0; i < counts[0]; ++i) {
    Question q;
    if (base::Error err = r.Name(&q.name)) return base::Fail(err);
    if (!r.U16(&q.type) || !r.U16(&q.klass)) {
      return base::Fail(base::Errorf("%w: cut question", ErrMalformed));
    }
    m.questions.push_back(std::move(q));
  }
  std::vector<Resource>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    for (uint16_t i = 0; i < counts[s + 1]; ++i) {
      Resource res;
      if (base::Error err = r.Resource(&res)) return base::Fail(err);
      sections[s]->push_back(std::move(res));
    }
  }
  return m;
}

base::Result<std::vector<uint8_t>> Marshal(const Message& m) {
  if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authorities.size() > 0xFFFF ||
      m.additionals.size() > 0xFFFF) {
    return base::Fail(base::NewError("too many DNS entries"));
  }
  std::vector<uint8_t> out;
  out.reserve(512);
  PutU16(out, m.id);
  PutU16(out, m.flags);
  PutU16(out, static_cast<uint16_t>(m.questions.size()));
  PutU16(out, static_cast<uint16_t>(m.answers.size()));
  PutU16(out, static_cast<uint16_t>(m.authorities.size()));
  PutU16(out, static_cast<uint16_t>(m.additionals.size()));
  for (const Question& q : m.questions) {
    if (!ValidName(q.name)) return base::Fail(base::Errorf("invalid DNS name %q", q.name));
    PutName(out, q.name);
    PutU16(out, q.type);
    PutU16(out, q.klass);
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const Resource& r : *section) {
      if (base::Error err = PutResource(out, r)) return base::Fail(err);
    }
  }
  return out;
}

bool ValidName(std::string_view name) {
  auto labels = Labels(name);
  if (!labels || labels->empty()) return false;
  size_t wire = 1;
  for (const std::string& label : *labels) {
    if (label.empty() || label.size() > kMaxLabel) return false;
    wire += 1 + label.size();
  }
  return wire <= kMaxName;
}

bool NameEqual(std::string_view a, std::string_view b) {
  a = WithoutRoot(a);
  b = WithoutRoot(b);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

Resource AddressRecord(std::string name, const base::net::IP& ip, uint32_t ttl, bool cache_flush) {
  Resource r;
  r.name = std::move(name);
  r.klass = static_cast<uint16_t>(kClassIN | (cache_flush ? kClassTopBit : 0));
  r.ttl = ttl;
  const base::net::IP plain = ip.Unmap();
  if (plain.Is4()) {
    r.type = kTypeA;
    auto b = plain.As4();
    r.data.assign(b.begin(), b.end());
  } else {
    r.type = kTypeAAAA;
    const auto& b = plain.Bytes16();
    r.data.assign(b.begin(), b.end());
  }
  return r;
}

}  // namespace vantrel::mdns
