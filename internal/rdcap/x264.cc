#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "internal/rdcap/pipeline.h"

extern "C" {
#include <x264.h>
}

namespace vantrel::rdcap::internal {

namespace {

// Far beyond any watch's length: the encoder makes a keyframe only at the start and when asked.
constexpr int kKeyint = 216000;

// One picture through x264; its unit is appended to out.
bool EncodeOne(x264_t* enc, const Nv12& pic, int64_t pts, bool idr, std::vector<Encoded>& out,
               int* rc) {
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_NV12;
  in.img.i_plane = 2;
  in.img.plane[0] = const_cast<uint8_t*>(pic.y());
  in.img.plane[1] = const_cast<uint8_t*>(pic.uv());
  in.img.i_stride[0] = pic.w;
  in.img.i_stride[1] = pic.w;
  in.i_pts = pts;
  in.i_type = idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
  x264_picture_t got;
  x264_nal_t* nals = nullptr;
  int n = 0;
  const int size = x264_encoder_encode(enc, &nals, &n, &in, &got);
  *rc = size;
  if (size <= 0 || n == 0) return size >= 0;
  // The units of one picture lie one after another in the encoder's buffer.
  Encoded e;
  e.data.assign(nals[0].p_payload, nals[0].p_payload + size);
  e.key = got.b_keyframe != 0;
  e.pts = got.i_pts;
  out.push_back(std::move(e));
  return true;
}

class SyncX264 final : public Encoder {
 public:
  SyncX264(RunCtx& rc, x264_t* enc) : rc_(rc), enc_(enc) {}
  int NeedInput() override { return 1; }
  void Feed(const Nv12& pic, int64_t pts, bool idr) override {
    if (rc_.failed()) return;
    int code = 0;
    if (!EncodeOne(enc_, pic, pts, idr, done_, &code)) rc_.Code(code, "x264_encoder_encode");
  }
  void Pump(std::vector<Encoded>& out) override {
    for (Encoded& e : done_) out.push_back(std::move(e));
    done_.clear();
  }

 private:
  RunCtx& rc_;
  x264_t* enc_;  // kept by rc_
  std::vector<Encoded> done_;
};

// x264 on a thread of its own, one picture at a time, so that the capture thread takes and
// converts the next image meanwhile: what a hardware encoder gives for nothing.
class AsyncX264 final : public Encoder {
 public:
  AsyncX264(RunCtx& rc, x264_t* enc) : rc_(rc), enc_(enc), worker_([this] { Work(); }) {}
  ~AsyncX264() override {
    {
      std::lock_guard lk(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

  int NeedInput() override {
    std::lock_guard lk(mu_);
    return job_ ? 0 : 1;
  }
  void Feed(const Nv12& pic, int64_t pts, bool idr) override {
    if (rc_.failed()) return;
    {
      std::lock_guard lk(mu_);
      job_ = Job{&pic, pts, idr};
    }
    cv_.notify_all();
  }
  void Pump(std::vector<Encoded>& out) override {
    std::lock_guard lk(mu_);
    if (failed_ < 0) {
      rc_.Code(failed_, "x264_encoder_encode");
      failed_ = 0;
    }
    for (Encoded& e : done_) out.push_back(std::move(e));
    done_.clear();
  }

 private:
  struct Job {
    const Nv12* pic;
    int64_t pts;
    bool idr;
  };

  void Work() {
    std::vector<Encoded> got;
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return quit_ || job_; });
      if (quit_) return;
      const Job job = *job_;
      lk.unlock();
      got.clear();
      int code = 0;
      const bool ok = EncodeOne(enc_, *job.pic, job.pts, job.idr, got, &code);
      lk.lock();
      for (Encoded& e : got) done_.push_back(std::move(e));
      if (!ok) failed_ = code;
      job_.reset();
    }
  }

  RunCtx& rc_;
  x264_t* enc_;  // kept by rc_; used by the worker while a job is out
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Job> job_;     // guarded by mu_: the picture being encoded
  std::vector<Encoded> done_;  // guarded by mu_
  int failed_ = 0;             // guarded by mu_
  bool quit_ = false;          // guarded by mu_
  std::thread worker_;
};

}  // namespace

std::unique_ptr<Encoder> NewX264(RunCtx& rc, int ow, int oh, const EncoderConfig& c,
                                 Stats& stats) {
  if (rc.failed()) return nullptr;
  x264_param_t p;
  if (!rc.Code(x264_param_default_preset(&p, "ultrafast", "zerolatency"),
               "x264_param_default_preset")) {
    return nullptr;
  }
  p.i_log_level = X264_LOG_NONE;
  // Slices on a few threads: more of them wait on each other more than they gain, above all
  // on a loaded machine (1080p here: 18 ms a picture on 15, 9.5 on 4, 13.5 on one).
  p.i_threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  p.i_width = ow;
  p.i_height = oh;
  p.i_csp = X264_CSP_NV12;
  p.i_fps_num = uint32_t(c.fps);
  p.i_fps_den = 1;
  // Sample times are in 100 ns; the rate control goes by the frame rate, not by them.
  p.i_timebase_num = 1;
  p.i_timebase_den = 10'000'000;
  p.b_vfr_input = 0;
  p.i_keyint_max = kKeyint;
  p.i_keyint_min = kKeyint;
  p.i_scenecut_threshold = 0;
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  p.b_aud = 0;
  // Main profile's entropy coder.
  p.b_cabac = 1;
  // An average rate, held by a buffer of a second.
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = c.kbps;
  p.rc.i_vbv_max_bitrate = c.kbps;
  p.rc.i_vbv_buffer_size = c.kbps;
  // What the converter writes: BT.709, limited range, from an sRGB screen.
  p.vui.i_colorprim = 1;
  p.vui.i_transfer = 13;
  p.vui.i_colmatrix = 1;
  p.vui.b_fullrange = 0;
  if (!rc.Code(x264_param_apply_profile(&p, "main"), "x264_param_apply_profile")) return nullptr;
  x264_t* enc = rc.Out(
      "x264_encoder_open", [&] { return x264_encoder_open(&p); },
      [](x264_t* e) { x264_encoder_close(e); });
  if (enc == nullptr) return nullptr;
  stats.Encoder = base::Sprintf("x264 core %d", X264_BUILD);
  stats.GOP = base::Sprintf("keyint=%d", kKeyint);
  if (!c.async) return std::make_unique<SyncX264>(rc, enc);
  return std::make_unique<AsyncX264>(rc, enc);
}

}  // namespace vantrel::rdcap::internal
