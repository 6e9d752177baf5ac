// What the browser test and the browser benchmark of the loopback web API share: a directory
// whose one other device the caller renames, and the node driver that runs the page.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "internal/daemon/client/client.h"
#include "internal/daemon/screen/joiner.h"

namespace vantrel::localapi::browsertest {

// The driver: node event_page.js <address> <token> follow|other (see the script).
inline std::string Driver(const std::string& source_dir) {
  return source_dir + "/tests/node/event_page.js";
}
inline std::string PlaywrightDir(const std::string& source_dir) {
  return source_dir + "/tests/node/node_modules/playwright-core";
}

// This device and one other, whose name changes.
struct Directory {
  std::mutex mu;
  std::string name = "start";

  void Rename(std::string n) {
    std::lock_guard lk(mu);
    name = std::move(n);
  }
  std::shared_ptr<const screen::Joiner> Joiner() {
    auto j = std::make_shared<screen::Joiner>();
    j->self_id = [] { return std::string("self"); };
    j->dir = [this](const base::Context&)
        -> base::Result<std::shared_ptr<const std::vector<client::Device>>> {
      auto list = std::make_shared<std::vector<client::Device>>(2);
      (*list)[0].device_id = "self";
      (*list)[0].name = "here";
      (*list)[1].device_id = "other";
      std::lock_guard lk(mu);
      (*list)[1].name = name;
      return list;
    };
    return j;
  }
};

// The other device's name in a model's JSON, or "".
inline std::string OtherName(const std::string& blob) {
  auto doc = base::json::Parse(blob);
  if (!doc) return "";
  for (const auto& d : (*doc)["devices"]) {
    if (d["device_id"] == "other") return d["name"].get<std::string>();
  }
  return "";
}

}  // namespace vantrel::localapi::browsertest
