#include "internal/daemon/l3/dnsmsg.h"

#include "base/format.h"

namespace vantrel::l3::dnsmsg {

namespace {

uint16_t Get16(std::span<const uint8_t> msg, size_t off) {
  return static_cast<uint16_t>(msg[off] << 8 | msg[off + 1]);
}

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void AppendLabelText(std::string& text, std::span<const uint8_t> label) {
  for (uint8_t c : label) {
    if (c == '.' || c == '\\') {
      text.push_back('\\');
      text.push_back(static_cast<char>(c));
    } else if (c < 0x21 || c > 0x7e) {
      text += base::Sprintf("\\%03d", c);
    } else {
      text.push_back(static_cast<char>(c));
    }
  }
}

// Reads the name at `off`. Each pointer must lead before the start of the run of labels it ends,
// so every jump goes strictly backwards and the walk ends.
base::Error ReadName(std::span<const uint8_t> msg, size_t off, Question& q) {
  q.wire.clear();
  q.name.clear();
  size_t pos = off;
  size_t run_start = off;
  bool jumped = false;
  while (true) {
    if (pos >= msg.size()) return base::NewError("the name runs past the end of the message");
    const uint8_t len = msg[pos];
    switch (len & 0xc0) {
      case 0x00:
        break;
      case 0xc0: {
        if (pos + 1 >= msg.size()) {
          return base::NewError("the name's pointer runs past the end of the message");
        }
        const size_t target = Get16(msg, pos) & 0x3fff;
        if (target >= run_start) {
          return base::Errorf("the name's pointer at %d leads to %d, which is not before it", pos,
                              target);
        }
        if (!jumped) q.end = pos + 2;
        jumped = true;
        pos = run_start = target;
        continue;
      }
      default:
        return base::Errorf("the name has a label of unknown kind 0x%02x", len);
    }
    if (q.wire.size() + 1 + len > kMaxNameLen) {
      return base::Errorf("the name is longer than %d bytes", kMaxNameLen);
    }
    if (len == 0) {
      q.wire.push_back(0);
      if (!jumped) q.end = pos + 1;
      if (q.name.empty()) q.name.push_back('.');  // the root
      return {};
    }
    if (pos + 1 + len > msg.size()) {
      return base::NewError("a label of the name runs past the end of the message");
    }
    const auto label = msg.subspan(pos + 1, len);
    q.wire.push_back(len);
    q.wire.insert(q.wire.end(), label.begin(), label.end());
    AppendLabelText(q.name, label);
    q.name.push_back('.');
    pos += 1 + len;
  }
}

}  // namespace

base::Result<Header> ParseHeader(std::span<const uint8_t> msg) {
  if (msg.size() < kHeaderLen) {
    return base::Fail(base::Errorf("a message of %d bytes is shorter than a header of %d",
                                   msg.size(), kHeaderLen));
  }
  Header h;
  h.id = Get16(msg, 0);
  const uint16_t flags = Get16(msg, 2);
  h.response = flags & 0x8000;
  h.opcode = (flags >> 11) & 0xf;
  h.authoritative = flags & 0x0400;
  h.truncated = flags & 0x0200;
  h.recursion_desired = flags & 0x0100;
  h.recursion_available = flags & 0x0080;
  h.zero = flags & 0x0040;
  h.authentic_data = flags & 0x0020;
  h.checking_disabled = flags & 0x0010;
  h.rcode = flags & 0xf;
  h.questions = Get16(msg, 4);
  h.answers = Get16(msg, 6);
  h.authorities = Get16(msg, 8);
  h.additionals = Get16(msg, 10);
  return h;
}

base::Result<Question> ParseFirstQuestion(std::span<const uint8_t> msg, const Header& h) {
  if (h.questions == 0) return base::Fail(base::NewError("the message counts no question"));
  Question q;
  if (auto err = ReadName(msg, kHeaderLen, q)) return base::Fail(std::move(err));
  if (q.end + 4 > msg.size()) {
    return base::Fail(
        base::NewError("the question's type and class run past the end of the message"));
  }
  q.type = Get16(msg, q.end);
  q.klass = Get16(msg, q.end + 2);
  q.end += 4;
  return q;
}

void PutHeader(std::span<uint8_t, kHeaderLen> out, const Header& h) {
  uint16_t flags = static_cast<uint16_t>((h.opcode & 0xf) << 11 | (h.rcode & 0xf));
  if (h.response) flags |= 0x8000;
  if (h.authoritative) flags |= 0x0400;
  if (h.truncated) flags |= 0x0200;
  if (h.recursion_desired) flags |= 0x0100;
  if (h.recursion_available) flags |= 0x0080;
  if (h.zero) flags |= 0x0040;
  if (h.authentic_data) flags |= 0x0020;
  if (h.checking_disabled) flags |= 0x0010;
  const uint16_t words[6] = {h.id, flags, h.questions, h.answers, h.authorities, h.additionals};
  for (size_t i = 0; i < 6; ++i) {
    out[2 * i] = static_cast<uint8_t>(words[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(words[i]);
  }
}

Reply::Reply(const Header& h, const Question& q, size_t capacity) : header_(h) {
  buf_.reserve(capacity);
  buf_.resize(kHeaderLen);
  buf_.insert(buf_.end(), q.wire.begin(), q.wire.end());
  Put16(buf_, q.type);
  Put16(buf_, q.klass);
}

void Reply::AddA(const base::net::IP& ip, uint32_t ttl) {
  // The name is a pointer to the question's, right after the header.
  Put16(buf_, 0xc000 | kHeaderLen);
  Put16(buf_, kTypeA);
  Put16(buf_, kClassIN);
  Put16(buf_, static_cast<uint16_t>(ttl >> 16));
  Put16(buf_, static_cast<uint16_t>(ttl));
  Put16(buf_, 4);
  const auto b = ip.As4();
  buf_.insert(buf_.end(), b.begin(), b.end());
  ++answers_;
}

std::vector<uint8_t> Reply::Finish() && {
  header_.questions = 1;
  header_.answers = answers_;
  header_.authorities = 0;
  header_.additionals = 0;
  PutHeader(std::span<uint8_t, kHeaderLen>(buf_.data(), kHeaderLen), header_);
  return std::move(buf_);
}

}  // namespace vantrel::l3::dnsmsg
