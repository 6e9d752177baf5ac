#include "internal/daemon/diag/streamio.h"

#include <algorithm>
#include <cstring>

#include "internal/daemon/diag/diag.h"

namespace vantrel::diag::internal {

LineReader::LineReader(base::Reader& r, size_t max_line, size_t chunk)
    : r_(r), max_(max_line), chunk_(chunk) {}

base::Result<std::optional<std::string_view>> LineReader::Next() {
  for (;;) {
    const size_t nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      if (nl - start_ + 1 > max_) {
        err_ = ErrLineTooLong;
        ended_ = true;
        buf_.clear();
        start_ = scanned_ = 0;
        return base::Fail(err_);
      }
      std::string_view line(buf_.data() + start_, nl - start_);
      start_ = scanned_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return std::optional<std::string_view>(line);
    }
    scanned_ = buf_.size();
    if (ended_) {
      if (start_ < buf_.size()) {
        std::string_view line(buf_.data() + start_, buf_.size() - start_);
        start_ = scanned_ = buf_.size();
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return std::optional<std::string_view>(line);
      }
      if (err_) return base::Fail(err_);
      return std::optional<std::string_view>();
    }
    if (buf_.size() - start_ >= max_) {
      err_ = ErrLineTooLong;
      ended_ = true;
      buf_.clear();
      start_ = scanned_ = 0;
      return base::Fail(err_);
    }
    if (start_ > 0) {
      buf_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    auto n = r_.Read(chunk_);
    if (!n) {
      ended_ = true;
      if (!base::Is(n.error(), base::kEOF)) err_ = n.error();
      continue;
    }
    buf_.append(reinterpret_cast<const char*>(chunk_.data()), *n);
  }
}

base::Result<size_t> LimitReader::DoRead(std::span<uint8_t> p) {
  if (left_ == 0) return base::Fail(base::kEOF);
  auto n = r_.Read(p.first(std::min(p.size(), left_)));
  if (n) left_ -= *n;
  return n;
}

BufReader::BufReader(base::Reader& r, size_t size) : r_(r), buf_(size) {}

base::Result<std::string> BufReader::ReadLine() {
  size_t scanned = start_;
  for (;;) {
    const auto* first = buf_.data() + scanned;
    const auto* nl = static_cast<const uint8_t*>(std::memchr(first, '\n', end_ - scanned));
    if (nl != nullptr) {
      const size_t stop = static_cast<size_t>(nl - buf_.data()) + 1;
      std::string line(reinterpret_cast<const char*>(buf_.data() + start_), stop - start_);
      start_ = stop;
      return line;
    }
    scanned = end_;
    if (end_ - start_ == buf_.size()) return base::Fail(ErrLineTooLong);
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      scanned -= start_;
      start_ = 0;
    }
    auto n = r_.Read(std::span<uint8_t>(buf_).subspan(end_));
    if (!n) return base::Fail(n.error());
    end_ += *n;
  }
}

base::Result<size_t> BufReader::DoRead(std::span<uint8_t> p) {
  if (p.empty()) return 0;
  if (start_ == end_) {
    if (p.size() >= buf_.size()) return r_.Read(p);
    start_ = end_ = 0;
    auto n = r_.Read(buf_);
    if (!n) return n;
    end_ = *n;
  }
  const size_t n = std::min(p.size(), end_ - start_);
  std::memcpy(p.data(), buf_.data() + start_, n);
  start_ += n;
  return n;
}

void BufWriter::Write(std::string_view p) {
  if (err_) return;
  if (buf_.size() + p.size() > size_) {
    if (!buf_.empty()) {
      err_ = w_.Write(buf_);
      buf_.clear();
      if (err_) return;
    }
    if (p.size() >= size_) {
      err_ = w_.Write(p);
      return;
    }
  }
  buf_.append(p);
}

base::Error BufWriter::Flush() {
  if (err_) return err_;
  if (!buf_.empty()) {
    err_ = w_.Write(buf_);
    buf_.clear();
  }
  return err_;
}

base::Error WriteAll(proxy::Stream& s, std::span<const uint8_t> p) {
  while (!p.empty()) {
    auto n = s.Write(p);
    if (!n) return n.error();
    if (*n == 0) return base::kErrShortWrite;
    p = p.subspan(std::min(*n, p.size()));
  }
  return {};
}

}  // namespace vantrel::diag::internal
