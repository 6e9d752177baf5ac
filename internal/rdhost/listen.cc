// Listens: the audio capture run for one viewer and its sender, which writes every AAC unit to
// the shared lane as an audio unit numbered from 1, without pacing.
#include "base/format.h"
#include "base/task.h"
#include "internal/rdhost/rdhost.h"
#include "internal/rdwire/rdwire.h"

namespace vantrel::rdhost {

struct Listening::Private {
  std::string token;
  int64_t kbps = 0;
  ListenCallbacks cb;

  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<base::net::Conn> lane;
  std::shared_ptr<base::Chan<std::vector<uint8_t>>> queue =
      base::MakeChan<std::vector<uint8_t>>(listenQueue);
  base::Signal sender_done;
  base::TaskHandle sender, capture;

  std::mutex mu;  // guards res
  ListenResult res;
};

Listening::Listening(std::shared_ptr<Host> host, std::unique_ptr<Private> p)
    : host_(std::move(host)), p_(std::move(p)) {}

Listening::~Listening() = default;

base::Result<std::shared_ptr<Listening>> Host::StartListen(const ListenParams& lp,
                                                           ListenCallbacks cb) {
  if (!ValidToken(lp.lane)) {
    return base::Fail(base::Errorf("rd.listen: %q is not a lane token", lp.lane));
  }
  auto lane = LaneConn();
  if (!lane) return base::Fail(lane.error());
  auto p = std::make_unique<Listening::Private>();
  p->token = lp.lane;
  p->kbps = lp.kbps;
  p->cb = std::move(cb);
  p->lane = *lane;
  std::tie(p->ctx, p->cancel) = base::WithTimeout(base::Background(), listenMax, clock());
  auto l = std::make_shared<Listening>(shared_from_this(), std::move(p));
  l->p_->sender = base::Go("rd listen sender", [l] { l->SenderTask(); });
  l->p_->capture = base::Go("rd listen capture", [l] { l->CaptureTask(); });
  return l;
}

ListenResult Listening::Stop() {
  p_->cancel();
  done_.Wait();
  std::lock_guard lk(p_->mu);
  return p_->res;
}

void Listening::SenderTask() {
  Private& p = *p_;
  uint32_t seq = 0;
  std::vector<uint8_t> frame;
  while (std::optional<std::vector<uint8_t>> unit = p.queue->Recv()) {
    ++seq;
    frame.clear();
    base::Error err;
    if (uint8_t* at = AppendLaneFrame(frame, p.token, rdwire::AudioHeaderLen + unit->size())) {
      rdwire::PutAudioHeader(seq, at);
      std::copy(unit->begin(), unit->end(), at + rdwire::AudioHeaderLen);
      err = host_->LaneWrite(p.lane, frame);
    } else {
      err = base::Errorf("lane frame is %d bytes; the most is %d",
                         kTokenLen + rdwire::AudioHeaderLen + unit->size(), size_t{65535});
    }
    if (err) {
      {
        std::lock_guard lk(p.mu);
        if (p.res.SendErr.empty()) p.res.SendErr = err.Message();
      }
      host_->DropLaneConn(p.lane);
      p.cancel();
      while (p.queue->Recv()) {
      }
      break;
    }
    std::lock_guard lk(p.mu);
    ++p.res.Sent;
  }
  p.sender_done.Raise();
}

void Listening::CaptureTask() {
  Private& p = *p_;
  Host& host = *host_;
  host.Logf("listen: start lane=%s.. kbps=%d", p.token.substr(0, 8), p.kbps);
  rdcap::AudioOptions o;
  o.Kbps = int(std::clamp<int64_t>(p.kbps, INT32_MIN, INT32_MAX));
  auto on_format = [this](const rdcap::AudioFormat& f) {
    host_->Logf("listen: capturing %dHz %dch -> AAC %dkbps asc=%x", f.Rate, f.Channels, f.Kbps,
                f.ASC);
    if (p_->cb.format) p_->cb.format(f);
  };
  auto on_unit = [this](std::vector<uint8_t>&& unit) {
    if (p_->queue->TrySend(std::move(unit))) return;
    std::lock_guard lk(p_->mu);
    ++p_->res.Dropped;
  };
  auto [stats, err] = host.options().audio->RunAudio(p.ctx, o, on_format, on_unit);
  const bool timed_out = !err && base::Is(p.ctx.Err(), base::kDeadlineExceeded);
  p.cancel();
  p.queue->Close();
  p.sender_done.Wait();
  ListenResult r;
  {
    std::lock_guard lk(p.mu);
    p.res.stats = stats;
    if (err) {
      p.res.Err = err.Message();
    } else if (timed_out) {
      p.res.Err = base::Sprintf("the listen %s of %v", rdwire::kLimitMark, listenMax);
    }
    r = p.res;
  }
  host.Logf(
      "listen: done hwvol=%v makeup=%.1fdB muted_ticks=%d mix=%dHz/%dch/%dbit float=%v "
      "packets=%d frames=%d silent=%d discont=%d encoded=%d bytes=%d sent=%d dropped=%d "
      "secs=%.1f senderr=%q err=%v",
      stats.HWVolume, stats.MakeupDB, stats.MutedTicks, stats.MixRate, stats.MixChannels,
      stats.MixBits, stats.MixFloat, stats.Packets, stats.Frames, stats.Silent, stats.Discont,
      stats.Encoded, stats.Bytes, r.Sent, r.Dropped, stats.Secs, r.SendErr, err);
  if (p.cb.end) p.cb.end(r);
  p.sender.Join();
  done_.Raise();
}

}  // namespace vantrel::rdhost
