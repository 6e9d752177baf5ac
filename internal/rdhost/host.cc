#include <algorithm>

#include "base/format.h"
#include "internal/daemon/ipc/door.h"
#include "internal/rdhost/rdhost.h"

namespace vantrel::rdhost {

bool ValidToken(std::string_view s) {
  return s.size() == kTokenLen && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

uint8_t* AppendLaneFrame(std::vector<uint8_t>& buf, std::string_view token, size_t n) {
  const size_t len = token.size() + n;
  if (len > ipc::kMaxLaneFrame) return nullptr;
  const size_t at = buf.size();
  buf.resize(at + 2 + len);
  uint8_t* p = buf.data() + at;
  p[0] = uint8_t(len >> 8);
  p[1] = uint8_t(len);
  std::copy(token.begin(), token.end(), p + 2);
  return p + 2 + token.size();
}

Host::Host(Options o) : o_(std::move(o)), clock_(o_.clock ? o_.clock : &base::RealClock()) {
  daemon_path_ = o_.daemon_path;
  if (!o_.screen_scale) o_.screen_scale = ScreenScale;
}

base::Result<std::shared_ptr<Host>> Host::New(Options o) {
  if (!o.screen || !o.audio) {
    return base::Fail(base::NewError("rdhost: a screen source and an audio source are needed"));
  }
  return std::shared_ptr<Host>(new Host(std::move(o)));
}

void Host::SetDaemonPath(std::string path) {
  std::lock_guard lk(lane_mu_);
  daemon_path_ = std::move(path);
}

base::Result<std::shared_ptr<base::net::Conn>> Host::LaneConn() {
  std::lock_guard lk(lane_mu_);
  if (lane_out_) return lane_out_;
  if (daemon_path_.empty()) {
    return base::Fail(base::NewError("rd.watch: the daemon socket is unknown"));
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), laneOpenLimit, *clock_);
  auto lane = ipc::OpenLaneOut(ctx, daemon_path_);
  cancel();
  if (!lane) return base::Fail(lane.error());
  lane_out_ = *lane;
  return lane_out_;
}

base::Error Host::LaneWrite(const std::shared_ptr<base::net::Conn>& c,
                            std::span<const uint8_t> frames) {
  std::lock_guard lk(lane_wmu_);
  return c->Write(frames);
}

void Host::DropLaneConn(const std::shared_ptr<base::net::Conn>& c) {
  {
    std::lock_guard lk(lane_mu_);
    if (lane_out_ == c) lane_out_.reset();
  }
  (void)c->Close();
}

}  // namespace vantrel::rdhost
