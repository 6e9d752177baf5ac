// A response writer that keeps one answer in memory, for tests and fuzz targets that call a
// handler directly.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/http/server.h"

namespace vantrel::base::http::testing {

class MemWriter final : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (!wrote_) status_ = status;
    wrote_ = true;
  }
  Error Write(std::string_view data) override {
    WriteHeader(200);
    body_ += data;
    return {};
  }
  Error Flush() override { return {}; }
  Result<std::shared_ptr<BufferedConn>> Hijack() override { return Fail(kErrHijackAfterWrite); }
  int status() const override { return status_; }
  bool WroteHeader() const override { return wrote_; }
  const std::string& body() const { return body_; }

 private:
  Header header_;
  int status_ = 200;
  bool wrote_ = false;
  std::string body_;
};

}  // namespace vantrel::base::http::testing
