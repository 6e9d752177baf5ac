// The kernel-TCP reference a transport benchmark prints beside its own figure: `total` bytes
// written in `size`-byte messages over loopback to a reader that takes them as they come.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/net/conn.h"

namespace vantrel::bench {

// The time from the first write to the last byte read; zero when loopback TCP cannot be set up.
inline std::chrono::steady_clock::duration LoopbackTcp(size_t size, size_t total) {
  using Clock = std::chrono::steady_clock;
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  if (!l) return {};
  const std::string addr = (*l)->LocalAddr().text;
  auto recv = std::async(std::launch::async, [&]() -> Clock::time_point {
    auto c = (*l)->Accept();
    if (!c) return Clock::now();
    std::vector<uint8_t> buf(size);
    size_t got = 0;
    while (got < total) {
      auto n = (*c)->Read(buf);
      if (!n) break;
      got += *n;
    }
    return Clock::now();
  });
  auto c = base::net::Dial(base::Background(), "tcp", addr);
  if (!c) {
    (void)(*l)->Close();
    recv.wait();
    return {};
  }
  std::vector<uint8_t> msg(size, 7);
  const auto start = Clock::now();
  for (size_t off = 0; off < total; off += size) (void)(*c)->Write(msg);
  const auto end = recv.get();
  (void)(*c)->Close();
  return end - start;
}

}  // namespace vantrel::bench
