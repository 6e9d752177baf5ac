#include "internal/fileshost/multipart.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/text.h"

namespace vantrel::fileshost {

namespace {

constexpr size_t kFillChunk = 64 << 10;
// Blanks allowed between a delimiter and its line end (transport padding).
constexpr size_t kMaxPadding = 1024;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An RFC 5987 extended value: charset'language'percent-encoded. Only UTF-8 (and US-ASCII) is
// taken; "" for anything else or a broken escape.
std::string ExtendedValue(std::string_view v) {
  const size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return "";
  const size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return "";
  const std::string charset = Lower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return "";
  std::string out;
  for (size_t i = q2 + 1; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    if (i + 2 >= v.size()) return "";
    const int hi = HexVal(v[i + 1]);
    const int lo = HexVal(v[i + 2]);
    if (hi < 0 || lo < 0) return "";
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Splits "type; a=b; c=\"d\"" into its parameters (keys lower-cased); the type is skipped.
// Malformed parameters end the scan.
std::vector<std::pair<std::string, std::string>> Params(std::string_view v) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = v.find(';');
  while (i != std::string_view::npos && i < v.size()) {
    ++i;  // past ';'
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    const size_t eq = v.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key = Lower(TrimBlanks(v.substr(i, eq - i)));
    i = eq + 1;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      ++i;
      bool closed = false;
      while (i < v.size()) {
        char c = v[i++];
        if (c == '\\' && i < v.size()) {
          value += v[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) break;
      i = v.find(';', i);
    } else {
      const size_t end = v.find(';', i);
      value = std::string(TrimBlanks(v.substr(i, end == std::string_view::npos ? end : end - i)));
      i = end;
    }
    if (!key.empty()) out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace

base::Result<std::string> FormBoundary(std::string_view content_type) {
  const size_t semi = content_type.find(';');
  const std::string type = Lower(TrimBlanks(content_type.substr(0, semi)));
  if (type != "multipart/form-data") return base::Fail(kErrNotMultipart);
  for (auto& [k, v] : Params(content_type)) {
    if (k != "boundary") continue;
    if (v.empty() || v.size() > 70 || v.find_first_of("\r\n") != std::string::npos) break;
    return v;
  }
  return base::Fail(kErrNotMultipart);
}

FormPart ParseDisposition(std::string_view value) {
  FormPart part;
  std::string extended;
  for (auto& [k, v] : Params(value)) {
    if (k == "name") {
      part.name = v;
    } else if (k == "filename") {
      part.file_name = v;
    } else if (k == "filename*") {
      extended = ExtendedValue(v);
    }
  }
  if (!extended.empty()) part.file_name = std::move(extended);
  return part;
}

MultipartReader::MultipartReader(base::Reader& body, std::string_view boundary)
    : body_(body), delim_("\r\n--" + std::string(boundary)), buf_("\r\n") {}

base::Error MultipartReader::Broken(std::string_view what) {
  state_ = State::kBroken;
  if (!err_) err_ = base::NewError(std::string(what));
  return base::Errorf("%w: %v", kErrMultipartBroken, err_);
}

bool MultipartReader::Fill() {
  waiting_ = false;
  if (eof_ || err_) return false;
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  // Read into a buffer of its own: growing buf_ by a whole chunk would clear it on every read,
  // however few bytes a slow sender's read brings.
  if (chunk_.empty()) chunk_.resize(kFillChunk);
  base::Result<size_t> n = body_.Read(std::span<uint8_t>(chunk_));
  if (!n) {
    if (base::Is(n.error(), base::kEOF)) {
      eof_ = true;
    } else if (base::Is(n.error(), kErrMoreToCome)) {
      waiting_ = true;
    } else {
      err_ = n.error();
    }
    return false;
  }
  buf_.append(reinterpret_cast<const char*>(chunk_.data()), *n);
  return true;
}

int MultipartReader::RealDelimiter(size_t at) const {
  size_t j = at + delim_.size();
  if (buf_.size() - j >= 2 && buf_.compare(j, 2, "--") == 0) return 1;
  while (j < buf_.size() && (buf_[j] == ' ' || buf_[j] == '\t')) {
    if (j - (at + delim_.size()) > kMaxPadding) return 0;
    ++j;
  }
  if (buf_.size() - j < 2) return eof_ || err_ ? 0 : -1;
  return buf_.compare(j, 2, "\r\n") == 0 ? 1 : 0;
}

base::Result<FormPart> MultipartReader::NextPart() {
  switch (state_) {
    case State::kDone:
      return base::Fail(base::kEOF);
    case State::kBroken:
      return base::Fail(Broken(""));
    case State::kInPart: {
      uint8_t scratch[4096];
      for (;;) {
        base::Result<size_t> n = Read(scratch);
        if (n) continue;
        if (base::Is(n.error(), base::kEOF)) break;
        return base::Fail(n.error());
      }
      break;
    }
    case State::kStart:
      for (;;) {
        const size_t i = buf_.find(delim_, pos_);
        if (i == std::string::npos) {
          // Keep only what could begin a delimiter.
          if (buf_.size() - pos_ >= delim_.size()) pos_ = buf_.size() - delim_.size() + 1;
          if (!Fill()) {
            if (waiting_) return base::Fail(kErrMoreToCome);
            if (err_) return base::Fail(Broken(""));
            state_ = State::kBroken;
            err_ = kErrNotMultipart;
            return base::Fail(kErrNotMultipart);
          }
          continue;
        }
        const int real = RealDelimiter(i);
        if (real == 1) {
          pos_ = i + delim_.size();
          break;
        }
        if (real == 0) {
          pos_ = i + 1;
          continue;
        }
        pos_ = i;
        if (!Fill()) {
          if (waiting_) return base::Fail(kErrMoreToCome);
          return base::Fail(Broken("the body ended in a delimiter"));
        }
      }
      state_ = State::kBetween;
      break;
    case State::kBetween:
    case State::kHead:
      break;
  }

  if (state_ == State::kBetween) {
    // pos_ is just past a delimiter that RealDelimiter accepted.
    while (buf_.size() - pos_ < 2) {
      if (!Fill()) {
        if (waiting_) return base::Fail(kErrMoreToCome);
        return base::Fail(Broken("the body ended after a delimiter"));
      }
    }
    if (buf_.compare(pos_, 2, "--") == 0) {
      state_ = State::kDone;
      return base::Fail(base::kEOF);
    }
    while (buf_[pos_] == ' ' || buf_[pos_] == '\t') ++pos_;
    pos_ += 2;  // CRLF, as RealDelimiter saw
    state_ = State::kHead;
  }
  size_t end;
  for (;;) {
    if (buf_.size() - pos_ >= 2 && buf_.compare(pos_, 2, "\r\n") == 0) {
      end = pos_;
      break;
    }
    end = buf_.find("\r\n\r\n", pos_);
    if (end != std::string::npos) {
      end += 2;
      break;
    }
    if (buf_.size() - pos_ > kMaxPartHead) return base::Fail(Broken("a part's head is too long"));
    if (!Fill()) {
      if (waiting_) return base::Fail(kErrMoreToCome);
      return base::Fail(Broken("the body ended in a part's head"));
    }
  }
  if (end - pos_ > kMaxPartHead) return base::Fail(Broken("a part's head is too long"));

  FormPart part;
  std::string_view head(buf_.data() + pos_, end - pos_);
  std::string name, value;
  auto flush = [&] {
    if (!name.empty()) part.header.Add(std::move(name), std::string(TrimBlanks(value)));
    name.clear();
    value.clear();
  };
  while (!head.empty()) {
    const size_t nl = head.find("\r\n");
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl + 2);
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !name.empty()) {
      value += ' ';
      value += TrimBlanks(line);
      continue;
    }
    flush();
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return base::Fail(Broken("a part's head line has no name"));
    }
    name = std::string(TrimBlanks(line.substr(0, colon)));
    value = std::string(line.substr(colon + 1));
  }
  flush();
  pos_ = end + 2;
  const FormPart disp = ParseDisposition(part.header.Get("Content-Disposition"));
  part.name = disp.name;
  part.file_name = disp.file_name;
  state_ = State::kInPart;
  return part;
}

base::Result<size_t> MultipartReader::Read(std::span<uint8_t> p) {
  if (state_ == State::kBroken) return base::Fail(Broken(""));
  if (state_ != State::kInPart) return base::Fail(base::kEOF);
  if (p.empty()) return size_t{0};
  auto give = [&](size_t n) -> size_t {
    n = std::min(n, p.size());
    memcpy(p.data(), buf_.data() + pos_, n);
    pos_ += n;
    return n;
  };
  for (;;) {
    const size_t i = buf_.find(delim_, pos_);
    if (i != std::string::npos) {
      const int real = RealDelimiter(i);
      if (real == 1) {
        if (i == pos_) {
          pos_ += delim_.size();
          state_ = State::kBetween;
          return base::Fail(base::kEOF);
        }
        return give(i - pos_);
      }
      if (real == 0) return give(i + 1 - pos_);
      if (i > pos_) return give(i - pos_);
      if (!Fill()) {
        if (waiting_) return base::Fail(kErrMoreToCome);
        return base::Fail(Broken("the body ended in a part"));
      }
      continue;
    }
    const size_t avail = buf_.size() - pos_;
    if (avail >= delim_.size()) return give(avail - delim_.size() + 1);
    if (!Fill()) {
      if (waiting_) return base::Fail(kErrMoreToCome);
      return base::Fail(Broken("the body ended in a part"));
    }
  }
}

}  // namespace vantrel::fileshost
