// Test helper: a live vantrel-files on a config folder of its own, reached over its socket.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/eventually_test.h"
#include "base/net/conn.h"
#include "base/proc/proc.h"
#include "base/task.h"
#include "internal/filesrpc/filesrpc.h"

namespace vantrel::filesrpc::testing {

class FilesServer {
 public:
  // `config`: the folder for the server's state and socket. `home`, when given: the server runs
  // as a user whose home it is, and offers it (--share-home).
  explicit FilesServer(std::string config, std::string home = "") : config_(std::move(config)) {
    run_ = base::Go("vantrel-files", [this, home] {
      base::proc::Options o;
      o.argv = {VANTREL_FILES_PROGRAM, "--config", config_};
      if (!home.empty()) {
        o.argv.insert(o.argv.end(), {"--share-home", home});
        std::vector<std::string> env = {"HOME=" + home};
        for (char** e = environ; *e != nullptr; ++e) {
          if (std::string_view(*e).substr(0, 5) != "HOME=") env.emplace_back(*e);
        }
        o.env = std::move(env);
      }
      o.timeout = std::chrono::seconds(300);
      out_ = base::proc::Run(base::Background(), o);
    });
    const std::string sock = socket();
    ready_ = base::testwait::Eventually([&] {
      auto c = base::net::Dial(base::Background(), "unix", sock);
      if (!c) return false;
      (void)(*c)->Close();
      return true;
    });
    EXPECT_TRUE(ready_) << "vantrel-files did not come up at " << sock;
  }
  ~FilesServer() {
    if (ready_) (void)Call(base::Background(), dial(), "files.quit");
    run_.Join();
  }
  std::string socket() const { return config_ + "/files.sock"; }
  DialFunc dial() const {
    return
        [sock = socket()](const base::Context& ctx) { return base::net::Dial(ctx, "unix", sock); };
  }

 private:
  std::string config_;
  base::TaskHandle run_;
  base::proc::Outcome out_;
  bool ready_ = false;
};

}  // namespace vantrel::filesrpc::testing
