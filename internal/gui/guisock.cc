#include "internal/gui/guisock.h"

#include <array>
#include <mutex>

#include "base/clock.h"
#include "base/io.h"
#include "base/text.h"
#include "internal/appwindow/appwindow.h"
#include "internal/doorsock/doorsock.h"
#include "internal/gui/log.h"

namespace vantrel::gui {

namespace {

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

bool SockRequest::answered() const {
  return tag != appwindow::MsgShow && tag != appwindow::MsgDismiss;
}

std::optional<std::string> DecodeBody(std::string_view body) {
  if (body.size() < 2) return std::nullopt;
  std::string out;
  const size_t units = body.size() / 2;
  auto unit = [&](size_t i) {
    return static_cast<char16_t>(static_cast<uint8_t>(body[2 * i]) |
                                 (static_cast<uint8_t>(body[2 * i + 1]) << 8));
  };
  for (size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    if (u == 0) break;
    char32_t c = u;
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units && unit(i + 1) >= 0xDC00 &&
        unit(i + 1) < 0xE000) {
      c = 0x10000 + ((char32_t{u} - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      c = 0xFFFD;
    }
    base::text::AppendRune(out, c);
  }
  return out;
}

base::Result<std::shared_ptr<SockServer>> SockServer::Serve(const std::string& path,
                                                            Handler handler, uid_t owner) {
  base::Result<std::shared_ptr<base::net::Listener>> l = doorsock::Claim(path);
  if (!l) return base::Fail(l.error());
  std::shared_ptr<SockServer> s(new SockServer);
  s->path_ = path;
  s->handler_ = std::move(handler);
  s->owner_ = owner;
  s->listener_ = *l;
  s->task_ = base::Go("gui.sock", [s = s.get()] { s->serve(); });
  return s;
}

void SockServer::Close() {
  std::call_once(closed_, [&] {
    if (listener_) (void)listener_->Close();
    task_.Join();
  });
}

SockServer::~SockServer() { Close(); }

void SockServer::serve() {
  while (true) {
    base::Result<std::shared_ptr<base::net::Conn>> c = listener_->Accept();
    if (!c) {
      if (base::net::TemporaryAcceptError(c.error())) continue;
      return;
    }
    // One connection at a time, each bounded by kFrameWait: the tray sends one short frame.
    serveOne(**c);
    (void)(*c)->Close();
  }
}

void SockServer::serveOne(base::net::Conn& conn) {
  base::Result<base::net::PeerCred> cred = conn.PeerCredentials();
  if (!cred || cred->uid != owner_) {
    Logf("gui.sock: 다른 사용자(uid=%d)의 연결을 끊었다", cred ? int64_t{cred->uid} : int64_t{-1});
    return;
  }
  (void)conn.SetDeadline(base::RealClock().Now().Add(kFrameWait));
  std::array<uint8_t, 8> head{};
  if (base::ReadFull(conn, head)) return;
  SockRequest req;
  req.tag = be32(head.data());
  const uint32_t n = be32(head.data() + 4);
  if (n > kMaxBody) {
    Logf("gui.sock: 꼬리표 %#x 의 몸이 %d 바이트 — 너무 커서 버린다", uint64_t{req.tag},
         int64_t{n});
    return;
  }
  req.body.resize(n);
  if (n > 0 && base::ReadFull(conn, std::span(reinterpret_cast<uint8_t*>(req.body.data()), n))) {
    return;
  }
  const bool taken = handler_(req);
  if (!req.answered()) return;
  const std::array<uint8_t, 4> answer{0, 0, 0, static_cast<uint8_t>(taken ? 1 : 0)};
  (void)conn.Write(std::string_view(reinterpret_cast<const char*>(answer.data()), answer.size()));
}

}  // namespace vantrel::gui
