#include "internal/sessrpc/wire.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/format.h"
#include "base/text.h"
#include "internal/sessrpc/sessrpc.h"

namespace vantrel::sessrpc {

namespace json = base::json;

bool Budget::TakeHere(size_t n) {
  size_t held = held_.load();
  do {
    if (n > limit_ || held > limit_ - n) return false;
  } while (!held_.compare_exchange_weak(held, held + n));
  return true;
}

bool Budget::Take(size_t n) {
  if (!TakeHere(n)) return false;
  if (whole_ != nullptr && !whole_->Take(n)) {
    held_.fetch_sub(n);
    return false;
  }
  return true;
}

void Budget::Give(size_t n) {
  held_.fetch_sub(n);
  if (whole_ != nullptr) whole_->Give(n);
}

Framer::Framer(base::Reader& r, size_t max_message, Budget* budget)
    : r_(r), max_(max_message), budget_(budget) {}

Framer::~Framer() {
  if (budget_ != nullptr) budget_->Give(charged_);
}

base::Error Framer::Resize(size_t size) {
  const size_t charge = size > kFreeBuffer ? size - kFreeBuffer : 0;
  if (budget_ != nullptr && charge > charged_ && !budget_->Take(charge - charged_)) {
    return kErrLinkFull;
  }
  if (size < buf_.size()) {
    // Giving memory back: a string keeps its capacity through a smaller resize.
    std::string smaller(buf_.data(), std::min(size, end_));
    smaller.resize(size);
    buf_.swap(smaller);
  } else {
    buf_.resize(size);
  }
  if (budget_ != nullptr && charge < charged_) budget_->Give(charged_ - charge);
  charged_ = charge;
  return {};
}

base::Result<std::string_view> Framer::Next() {
  scan_.Reset();
  if (buf_.size() > kFreeBuffer && end_ - start_ + kReadBuf <= kFreeBuffer) {
    // A long value has gone: what remains moves to the front and the buffer shrinks back.
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    if (base::Error err = Resize(kFreeBuffer)) return base::Fail(err);
  }
  size_t scanned_to = start_;
  for (;;) {
    if (scanned_to < end_) {
      auto got = scan_.Feed(std::string_view(buf_).substr(scanned_to, end_ - scanned_to));
      if (!got) return base::Fail(got.error());
      if (got->has_value()) {
        const size_t stop = scanned_to + **got;
        const std::string_view value(buf_.data() + start_, stop - start_);
        offset_ += static_cast<int64_t>(stop - start_);
        start_ = stop;
        return value;
      }
      scanned_to = end_;
    }
    if (end_ - start_ > max_) {
      if (max_ == kMaxMessage) return base::Fail(kErrMessageTooLong);
      // A server with a limit of its own names that limit.
      const std::string most = max_ % (size_t{1} << 20) == 0
                                   ? base::Sprintf("%d MiB", max_ >> 20)
                                   : base::Sprintf("%d bytes", max_);
      return base::Fail(base::Wrap(
          base::Sprintf("a message on the session link is longer than %s", most),
          {kErrMessageTooLong}));
    }
    if (buf_.size() - end_ < kReadBuf) {
      if (start_ > 0) {
        // Keep only the value in progress, at the front.
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        scanned_to -= start_;
        start_ = 0;
      }
      if (buf_.size() - end_ < kReadBuf) {
        if (base::Error err = Resize(std::max(buf_.size() * 2, end_ + kReadBuf))) {
          return base::Fail(err);
        }
      }
    }
    base::Result<size_t> n = r_.Read(buf_.data() + end_, kReadBuf);
    if (!n) {
      if (!base::Is(n.error(), base::kEOF)) return base::Fail(n.error());
      base::Error err = scan_.End();
      if (err) return base::Fail(err);
      // A number or literal that the end of the stream completes.
      const std::string_view value(buf_.data() + start_, end_ - start_);
      offset_ += static_cast<int64_t>(end_ - start_);
      start_ = end_;
      return value;
    }
    end_ += *n;
  }
}

base::Result<std::string> EncodeReq(int64_t id, std::string_view method,
                                    std::span<const std::string> params) {
  json::Writer w;
  w.BeginObject().Int("id", id).String("method", method);
  if (!params.empty()) {
    w.Key("params").BeginArray();
    for (const std::string& p : params) w.Raw(p);
    w.EndArray();
  }
  w.EndObject();
  base::Result<std::string> line = w.Finish();
  if (line) line->push_back('\n');
  return line;
}

base::Result<std::string> EncodeRes(int64_t id, std::string_view push, std::string_view result,
                                    std::string_view error) {
  json::Writer w;
  w.BeginObject().Int("id", id).OmitEmptyString("push", push);
  if (!result.empty()) w.Raw("result", result);
  w.OmitEmptyString("error", error).EndObject();
  base::Result<std::string> line = w.Finish();
  if (line) line->push_back('\n');
  return line;
}

namespace {

size_t FirstByte(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return i;
}

bool IsNull(std::string_view raw) { return raw.substr(FirstByte(raw)) == "null"; }

// The members of a record document; the document must be an object or null.
base::Result<std::vector<std::pair<std::string, std::string_view>>> RecordMembers(
    std::string_view text, std::string_view type) {
  const size_t i = FirstByte(text);
  if (i < text.size() && text[i] != '{' && text[i] != 'n') {
    // Not a record: the parse gives Go's error naming the kind that came instead.
    base::Result<json::OrderedJson> rec = json::ParseRecord(text, type);
    if (!rec) return base::Fail(rec.error());
  }
  return json::RawMembers(text);
}

std::string KindOf(std::string_view raw) {
  switch (raw[FirstByte(raw)]) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    default:
      return "number";
  }
}

base::Error DecodeString(std::string_view raw, std::string_view field, std::string* out) {
  if (IsNull(raw)) return {};
  if (raw[FirstByte(raw)] != '"') {
    return base::MakeError<json::UnmarshalTypeError>(KindOf(raw), "string", std::string(field));
  }
  base::Result<json::Json> v = json::Parse(raw);
  if (!v) return v.error();
  *out = v->get<std::string>();
  return {};
}

base::Error DecodeInt(std::string_view raw, std::string_view field, int64_t* out) {
  if (IsNull(raw)) return {};
  base::Result<json::Json> v = json::Parse(raw);
  if (!v) return v.error();
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    *out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned() &&
      v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    *out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  std::string kind = KindOf(raw);
  if (kind == "number") kind += " " + std::string(raw.substr(FirstByte(raw)));
  return base::MakeError<json::UnmarshalTypeError>(std::move(kind), "int64", std::string(field));
}

bool Is(std::string_view name, std::string_view field) {
  return name == field || base::text::EqualFold(name, field);
}

}  // namespace

base::Result<Req> DecodeReq(std::string_view text) {
  auto members = RecordMembers(text, "sessrpc.req");
  if (!members) return base::Fail(members.error());
  Req req;
  for (const auto& [name, raw] : *members) {
    base::Error err;
    if (Is(name, "id")) {
      err = DecodeInt(raw, "id", &req.id);
    } else if (Is(name, "method")) {
      err = DecodeString(raw, "method", &req.method);
    } else if (Is(name, "params")) {
      auto elements = json::RawElements(raw);
      if (!elements) {
        err = IsNull(raw) ? base::Error()
                          : base::MakeError<json::UnmarshalTypeError>(KindOf(raw),
                                                                      "[]json.RawMessage",
                                                                      "params");
      } else {
        req.params.assign(elements->begin(), elements->end());
      }
    }
    if (err) return base::Fail(err);
  }
  return req;
}

base::Result<Res> DecodeRes(std::string_view text) {
  auto members = RecordMembers(text, "sessrpc.res");
  if (!members) return base::Fail(members.error());
  Res res;
  for (const auto& [name, raw] : *members) {
    base::Error err;
    if (Is(name, "id")) {
      err = DecodeInt(raw, "id", &res.id);
    } else if (Is(name, "push")) {
      err = DecodeString(raw, "push", &res.push);
    } else if (Is(name, "result")) {
      res.result = raw;
    } else if (Is(name, "error")) {
      err = DecodeString(raw, "error", &res.error);
    }
    if (err) return base::Fail(err);
  }
  return res;
}

base::Result<size_t> TailReader::DoRead(std::span<uint8_t> p) {
  base::Result<size_t> n = r_.Read(p);
  if (!n) return n;
  read_ += static_cast<int64_t>(*n);
  const char* got = reinterpret_cast<const char*>(p.data());
  if (*n >= kTailKeep) {
    buf_.assign(got + *n - kTailKeep, kTailKeep);
  } else {
    buf_.append(got, *n);
    if (buf_.size() > kTailKeep) buf_.erase(0, buf_.size() - kTailKeep);
  }
  return n;
}

std::string TailReader::Describe(int64_t off) const {
  const int64_t base = read_ - static_cast<int64_t>(buf_.size());
  const int64_t lo = std::max(off - 240, base);
  const int64_t hi = std::min(read_, off + 80);
  if (lo >= hi || off < lo || off > hi) {
    return base::Sprintf("at byte %d of %d read (the bytes are gone from the tail)", off, read_);
  }
  const std::string_view kept =
      std::string_view(buf_).substr(static_cast<size_t>(lo - base), static_cast<size_t>(hi - lo));
  const auto nuls = std::count(kept.begin(), kept.end(), '\0');
  const auto split = static_cast<size_t>(off - lo);
  return base::Sprintf("at byte %d of %d read, NULs %d in bytes %d..%d: before=%q after=%q", off,
                       read_, nuls, lo, hi, std::string(kept.substr(0, split)),
                       std::string(kept.substr(split)));
}

}  // namespace vantrel::sessrpc
