// What the lab test's viewers share: one line a step, flushed at once for the shell test that
// reads it, the first failure, after which the viewer exits 1, and the way in to the far screen.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/context.h"
#include "internal/daemon/ipc/door.h"
#include "internal/sessrpc/sessrpc.h"

namespace vantrel::rdprog::lablines {

inline void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

[[noreturn]] inline void Fail(const std::string& why) {
  Say("FAIL " + why);
  std::exit(1);
}

// A lane in through the daemon at `sock`, and the remote desktop door to `device` named by it,
// both within 30 s, with a session client on the door.
struct RdLink {
  ipc::LaneIn lane;
  std::unique_ptr<sessrpc::Client> client;
};

inline RdLink OpenRd(const std::string& sock, const std::string& device) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  auto lane = ipc::OpenLaneIn(ctx, sock);
  if (!lane) Fail("lane: " + lane.error().Message());
  auto door = ipc::OpenDoor(ctx, sock, device, "rd/" + lane->token);
  cancel();
  if (!door) Fail("door: " + door.error().Message());
  return {std::move(*lane), sessrpc::NewClient(*door)};
}

}  // namespace vantrel::rdprog::lablines
