// A listener of a test whose connections are each served by a function on a task of their own,
// and closed after it; closing the server ends every connection still open.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/conn.h"
#include "base/task.h"

namespace vantrel::testserver {

class Server {
 public:
  Server(std::string_view network, std::string_view address,
         std::function<void(base::net::Conn&)> serve) {
    auto ln = base::net::Listen(network, address);
    if (!ln) return;
    ln_ = *ln;
    accept_ = base::Go("test server", [this, serve = std::move(serve)] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        std::lock_guard lk(mu_);
        conns_.push_back(*c);
        tasks_.push_back(base::Go("test conn", [serve, conn = *c] {
          serve(*conn);
          (void)conn->Close();
        }));
      }
    });
  }
  ~Server() {
    if (ln_) (void)ln_->Close();
    accept_.Join();
    std::vector<base::TaskHandle> tasks;
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) (void)c->Close();
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.Join();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool Ok() const { return ln_ != nullptr; }
  std::string Address() const { return ln_->LocalAddr().String(); }

 private:
  std::shared_ptr<base::net::Listener> ln_;
  base::TaskHandle accept_;
  std::mutex mu_;
  std::vector<std::shared_ptr<base::net::Conn>> conns_;
  std::vector<base::TaskHandle> tasks_;
};

}  // namespace vantrel::testserver
