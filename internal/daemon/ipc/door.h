// The routes that stop speaking HTTP after their first answer: a byte stream to a door on another
// device (POST /door), and datagram lanes in and out (POST /lane/in, POST /lane/out), with the
// clients of each and the lane frame that local programs carry lane datagrams in.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/message.h"
#include "base/io.h"

namespace vantrel::ipc {

// The answer that begins the raw part of a taken-over connection: a 200 without header fields.
inline constexpr std::string_view kRawAnswer = "HTTP/1.1 200 OK\r\n\r\n";
inline constexpr size_t kMaxLaneFrame = 65535;
inline constexpr size_t kAnswerBuffer = 4096;

// A connection with the bytes that came in together with the daemon's answer head in front.
using bufferedConn = base::http::BufferedConn;

// A byte stream to `door` on the device with id `device`, or the daemon's refusal as the stream
// layer's typed error.
base::Result<std::shared_ptr<bufferedConn>> OpenDoor(const base::Context& ctx,
                                                     const std::string& path,
                                                     const std::string& device,
                                                     const std::string& door);
struct LaneIn {
  std::shared_ptr<bufferedConn> conn;  // read datagrams with ReadLaneFrame
  std::string token;
};
base::Result<LaneIn> OpenLaneIn(const base::Context& ctx, const std::string& path);
// Write frames of token and datagram with WriteLaneFrame.
base::Result<std::shared_ptr<bufferedConn>> OpenLaneOut(const base::Context& ctx,
                                                        const std::string& path);

// The 2-byte big-endian length, then the payload (at most kMaxLaneFrame bytes), as two writes:
// writers sharing a connection hold a lock around each whole frame.
base::Error WriteLaneFrame(base::Writer& w, std::span<const uint8_t> payload);
// One frame into buf; the payload is a view into it.
base::Result<std::span<uint8_t>> ReadLaneFrame(base::Reader& r, std::span<uint8_t> buf);

// The error of a non-200 answer to POST /door.
base::Error doorError(base::http::Response& resp);

}  // namespace vantrel::ipc
