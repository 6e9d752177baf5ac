// A listener for fuzz targets that run one server for the whole run: each input hands it the
// server's end of a fresh connection. Never closed while the server serves.
#pragma once

#include <memory>
#include <optional>

#include "base/net/conn.h"
#include "base/sync.h"

namespace vantrel::fuzz {

class InputListener final : public base::net::Listener {
 public:
  base::Result<std::shared_ptr<base::net::Conn>> Accept() override {
    std::optional<std::shared_ptr<base::net::Conn>> conn = conns_.Recv();
    if (!conn) return base::Fail(base::net::kErrClosed);
    return *conn;
  }
  base::net::Addr LocalAddr() const override { return {"pipe", "fuzz"}; }
  base::Error Close() override {
    conns_.Close();
    return {};
  }
  void Hand(std::shared_ptr<base::net::Conn> conn) { conns_.Send(std::move(conn)); }

 private:
  base::Chan<std::shared_ptr<base::net::Conn>> conns_{1};
};

}  // namespace vantrel::fuzz
