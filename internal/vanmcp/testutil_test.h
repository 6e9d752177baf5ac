// What the server's tests share: an output that collects lines, and snapshots to serve.
#pragma once

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/json.h"
#include "internal/daemon/ipc/snapshot.h"
#include "internal/vanmcp/server.h"

namespace vantrel::vanmcp {

// The client's side of standard output: every write kept, waitable by line count.
class Lines final : public base::Writer {
 public:
  std::vector<std::string> Wait(size_t n, int ms = 10000) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return split().size() >= n; });
    return split();
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return split();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    data_.clear();
  }
  std::string Raw() {
    std::lock_guard lock(mu_);
    return data_;
  }
  // Each write must be one whole line.
  bool WholeWrites() {
    std::lock_guard lock(mu_);
    return whole_;
  }

 protected:
  base::Error DoWrite(std::span<const uint8_t> p) override {
    std::lock_guard lock(mu_);
    std::string_view s(reinterpret_cast<const char*>(p.data()), p.size());
    if (s.empty() || s.back() != '\n' || s.find('\n') != s.size() - 1) whole_ = false;
    data_.append(s);
    cv_.notify_all();
    return {};
  }

 private:
  std::vector<std::string> split() const {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = data_.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(data_.substr(start, nl - start));
    }
    return out;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  bool whole_ = true;
};

// A fixed input.
class Text final : public base::Reader {
 public:
  explicit Text(std::string s) : s_(std::move(s)) {}

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    if (pos_ == s_.size()) return base::Fail(base::kEOF);
    size_t n = std::min(p.size(), s_.size() - pos_);
    std::memcpy(p.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

inline screen::Device dev(std::string id, std::string name, bool online,
                          std::vector<std::string> caps = {}, std::string status = "",
                          std::string version = "2.4.5") {
  screen::Device d;
  d.device_id = std::move(id);
  d.name = std::move(name);
  d.online = online;
  d.capabilities = std::move(caps);
  d.status = std::move(status);
  d.version = std::move(version);
  return d;
}

// This machine "laptop" (id self-1) and three others.
inline ipc::Snapshot accountSnapshot() {
  ipc::Snapshot s;
  s.language = "en";
  s.proxy_address = "127.0.0.1:3128";
  s.model.auth = "in";
  s.model.self_id = "self-1";
  s.model.devices.push_back(dev("d-beta", "beta", true, {"SESS", "RD", "EXIT"}, "p2p"));
  s.model.devices.push_back(dev("d-off", "Aardvark", false, {}, "", ""));
  screen::Device me = dev("self-1", "laptop", true, {"FILES"}, "");
  me.self = true;
  s.model.devices.push_back(me);
  s.model.devices.push_back(dev("d-alpha", "Alpha", true, {"NOPE"}, "hairpin"));
  return s;
}

inline base::json::Json parse(std::string_view line) {
  auto v = base::json::Parse(line);
  return v ? *v : base::json::Json();
}

}  // namespace vantrel::vanmcp
