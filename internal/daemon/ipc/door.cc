#include "internal/daemon/ipc/door.h"

#include <array>

#include "base/format.h"
#include "base/json.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "internal/daemon/ipc/errors.h"
#include "internal/daemon/ipc/server.h"
#include "internal/daemon/proxy/label/label.h"
#include "internal/daemon/proxy/pump.h"
#include "internal/daemon/proxy/serve.h"
#include "internal/daemon/proxy/status.h"

namespace vantrel::ipc {

using base::Error;
using base::http::Request;
using base::http::ResponseWriter;

// --- Lane frames -----------------------------------------------------------------------------------

Error WriteLaneFrame(base::Writer& w, std::span<const uint8_t> payload) {
  if (payload.size() > kMaxLaneFrame) {
    return base::Errorf("lane frame is %d bytes; the most is %d", payload.size(), kMaxLaneFrame);
  }
  const uint8_t len[2] = {static_cast<uint8_t>(payload.size() >> 8),
                          static_cast<uint8_t>(payload.size())};
  if (Error err = w.Write(std::span<const uint8_t>(len, 2))) return err;
  return w.Write(payload);
}

base::Result<std::span<uint8_t>> ReadLaneFrame(base::Reader& r, std::span<uint8_t> buf) {
  uint8_t len[2];
  if (Error err = base::ReadFull(r, std::span<uint8_t>(len, 2))) return base::Fail(err);
  size_t n = (size_t{len[0]} << 8) | len[1];
  if (n > buf.size()) {
    return base::Fail(base::Errorf("lane frame is %d bytes; buffer holds %d", n, buf.size()));
  }
  if (n > 0) {
    if (Error err = base::ReadFull(r, buf.first(n))) {
      return base::Fail(base::Is(err, base::kEOF) ? base::kErrUnexpectedEOF : err);
    }
  }
  return buf.first(n);
}

// --- Server side -----------------------------------------------------------------------------------

namespace {

// Takes the connection over for a route that goes on in raw bytes; answers 500 when it cannot.
std::shared_ptr<base::http::BufferedConn> hijack(ResponseWriter& w) {
  auto conn = w.Hijack();
  if (!conn) {
    writeText(w, 500, "taking over the connection: " + conn.error().Message());
    return nullptr;
  }
  return *conn;
}

void refuseDoor(ResponseWriter& w, const Error& err) {
  base::json::Writer j;
  j.BeginObject()
      .OmitEmptyString("refused", proxy::RefusalWord(err))
      .String("detail", err.Message());
  j.EndObject();
  writeJSON(w, 409, j.Finish().value_or("{}"));
}

// Copies what the local program sends into the door stream, a piece of at most 1 KiB at a time
// and never faster than the tunnel drains.
void toDoor(proxy::Stream& door, base::Reader& src) {
  (void)proxy::Pump(door, src, proxy::DrainWait(base::Background()), proxy::ErrTunnel);
}

void spliceDoor(const std::shared_ptr<base::http::BufferedConn>& conn,
                const std::shared_ptr<proxy::Stream>& door) {
  auto done = std::make_shared<base::Signal>();
  base::TaskHandle up = base::Go("ipc door up", [conn, door, done] {
    toDoor(*door, *conn);
    (void)door->Close();
    done->Raise();
  });
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    auto n = door->Read(buf);
    if (!n) break;
    if (conn->Write(std::span<const uint8_t>(buf.data(), *n))) break;
  }
  (void)conn->Close();
  done->Wait();
  (void)door->Close();
  (void)conn->Close();
  up.Join();
}

}  // namespace

void doorRoutes(base::http::ServeMux& mux, const std::shared_ptr<const Options>& o) {
  mux.Handle("POST /door", [o](ResponseWriter& w, Request& r) {
    std::string device, door;
    Field f[] = {{"device", &device}, {"door", &door}};
    if (!decode(w, r, "doorRequest", f)) return;
    auto stream = o->open_door(r.ctx, device, door);
    if (!stream) {
      refuseDoor(w, stream.error());
      return;
    }
    auto conn = w.Hijack();
    if (!conn) {
      (void)(*stream)->Close();
      writeText(w, 500, "taking over the connection: " + conn.error().Message());
      return;
    }
    if ((*conn)->Write(kRawAnswer)) {
      (void)(*stream)->Close();
      (void)(*conn)->Close();
      return;
    }
    spliceDoor(*conn, *stream);
  });
}

void laneRoutes(base::http::ServeMux& mux, const std::shared_ptr<const Options>& o) {
  mux.Handle("POST /lane/in", [o](ResponseWriter& w, Request&) {
    auto conn = hijack(w);
    if (!conn) return;
    proxy::Lanes::InLane lane = o->lanes->OpenIn();
    if ((*conn).Write(std::string(kRawAnswer) + lane.token + "\n")) {
      lane.close();
      (void)conn->Close();
      return;
    }
    // The client sends nothing; its reading only tells when it has gone.
    auto gone = std::make_shared<base::Signal>();
    base::TaskHandle reader = base::Go("ipc lane in watch", [conn, gone] {
      std::array<uint8_t, 512> sink;
      while (conn->Read(sink)) {
      }
      gone->Raise();
    });
    for (;;) {
      std::optional<std::vector<uint8_t>> dg;
      int which = base::Select({base::OnRecv(lane.queue, dg), base::OnSignal(*gone)});
      if (which != 0 || !dg) break;
      if (WriteLaneFrame(*conn, *dg)) break;
    }
    lane.close();
    (void)conn->Close();
    reader.Join();
  });
  mux.Handle("POST /lane/out", [o](ResponseWriter& w, Request&) {
    auto conn = hijack(w);
    if (!conn) return;
    if (conn->Write(kRawAnswer)) {
      (void)conn->Close();
      return;
    }
    std::vector<uint8_t> buf(kMaxLaneFrame);
    for (;;) {
      auto frame = ReadLaneFrame(*conn, buf);
      if (!frame) break;
      if (frame->size() < proxy::kLaneTokenBytes * 2) continue;
      std::string_view token(reinterpret_cast<const char*>(frame->data()),
                             proxy::kLaneTokenBytes * 2);
      if (!proxy::ValidLaneToken(token)) continue;
      // An unknown token is counted by the table; the connection goes on.
      (void)o->lanes->SendOut(token, frame->subspan(token.size()));
    }
    (void)conn->Close();
  });
}

// --- Client side -----------------------------------------------------------------------------------

namespace {

base::Result<std::shared_ptr<base::net::Conn>> dialSocket(const base::Context& ctx,
                                                          const std::string& path) {
  auto conn = base::net::Dial(ctx, "unix", path);
  if (!conn) return base::Fail(base::Errorf("%w: %w", ErrNotRunning, conn.error()));
  return conn;
}

// Sends a hand-made POST and reads the answer head; the connection is closed on every failure.
base::Result<base::http::RawResponse> askRaw(const base::Context& ctx,
                                             const std::shared_ptr<base::net::Conn>& conn,
                                             std::string_view route, std::string body,
                                             std::string_view what) {
  base::http::Request req;
  req.method = "POST";
  auto url = base::http::URL::Parse("http://ipc" + std::string(route));
  if (url) req.url = *url;
  if (!body.empty()) req.header.Set("Content-Type", "application/json");
  req.body = std::move(body);
  req.ctx = ctx;
  if (Error err = base::http::WriteRequest(*conn, req)) {
    (void)conn->Close();
    return base::Fail(base::Errorf("%s: %w", what, err));
  }
  auto raw = base::http::ReadResponse(conn, "POST", kAnswerBuffer);
  if (!raw) {
    (void)conn->Close();
    return base::Fail(base::Errorf("reading the daemon's answer: %w", raw.error()));
  }
  return raw;
}

}  // namespace

Error doorError(base::http::Response& resp) {
  if (resp.status == 404) return ErrOutdatedDaemon;
  std::string body;
  Error read = resp.body ? base::ReadAll(*resp.body, &body, kBodyLimit) : Error();
  if (body.size() > kBodyLimit) body.resize(kBodyLimit);
  std::string refused, detail;
  Error err;
  if (read && !base::Is(read, base::kEOF) && body.size() < kBodyLimit) {
    err = read;
  } else if (auto first = base::json::FirstValue(body); !first) {
    err = first.error();
  } else if (auto doc = base::json::ParseRecord(*first, "ipc.doorRefusal"); !doc) {
    err = doc.error();
  } else if (Error e = base::json::Get(*doc, "refused", &refused)) {
    err = e;
  } else if (Error e2 = base::json::Get(*doc, "detail", &detail)) {
    err = e2;
  }
  if (err) {
    return base::Errorf("the daemon refused (%s) and the answer was unreadable: %w",
                        resp.Status(), err);
  }
  if (Error refusal = proxy::RefusalFromWord(refused)) {
    if (detail.empty() || detail == refusal.Message()) return refusal;
    return base::Errorf("%w: %s", refusal, detail);
  }
  if (detail.empty()) return base::NewError(resp.Status());
  return base::NewError(detail);
}

base::Result<std::shared_ptr<bufferedConn>> OpenDoor(const base::Context& ctx,
                                                     const std::string& path,
                                                     const std::string& device,
                                                     const std::string& door) {
  auto conn = dialSocket(ctx, path);
  if (!conn) return base::Fail(conn.error());
  base::json::Writer j;
  j.BeginObject().String("device", device).String("door", door).EndObject();
  auto body = j.Finish();
  if (!body) {
    (void)(*conn)->Close();
    return base::Fail(body.error());
  }
  auto raw = askRaw(ctx, *conn, "/door", *body, "asking for the door");
  if (!raw) return base::Fail(raw.error());
  if (raw->response.status == 200) return raw->conn;
  Error err = doorError(raw->response);
  (void)(*conn)->Close();
  return base::Fail(err);
}

namespace {

base::Result<std::shared_ptr<bufferedConn>> openLane(const base::Context& ctx,
                                                     const std::string& path,
                                                     std::string_view route) {
  auto conn = dialSocket(ctx, path);
  if (!conn) return base::Fail(conn.error());
  // The context bounds the whole exchange, not the dial alone: a daemon that takes the
  // connection and never answers must not hold the caller.
  auto stop = base::AfterFunc(ctx, [c = *conn] { (void)c->Close(); });
  auto raw = askRaw(ctx, *conn, route, "", "asking for the lane");
  if (!stop()) {
    (void)(*conn)->Close();
    return base::Fail(ctx.Err());
  }
  if (!raw) return base::Fail(raw.error());
  int status = raw->response.status;
  if (status == 200) return raw->conn;
  (void)(*conn)->Close();
  if (status == 404) return base::Fail(ErrOutdatedDaemon);
  return base::Fail(
      base::NewError("the daemon refused the lane: " + raw->response.Status()));
}

}  // namespace

base::Result<LaneIn> OpenLaneIn(const base::Context& ctx, const std::string& path) {
  auto conn = openLane(ctx, path, "/lane/in");
  if (!conn) return base::Fail(conn.error());
  // The token line: byte by byte, so nothing after it is taken from the frames that follow.
  std::string line;
  for (;;) {
    char c;
    auto n = (*conn)->Read(&c, 1);
    if (!n) {
      (void)(*conn)->Close();
      return base::Fail(base::Errorf("reading the lane token: %w", n.error()));
    }
    if (c == '\n') break;
    line += c;
    if (line.size() > 64) break;
  }
  if (!proxy::ValidLaneToken(line)) {
    (void)(*conn)->Close();
    return base::Fail(
        base::Errorf("the daemon handed over %q, which is not a lane token", line));
  }
  return LaneIn{*conn, line};
}

base::Result<std::shared_ptr<bufferedConn>> OpenLaneOut(const base::Context& ctx,
                                                        const std::string& path) {
  return openLane(ctx, path, "/lane/out");
}

}  // namespace vantrel::ipc
