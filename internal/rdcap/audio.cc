// The sound capture's arithmetic (the AAC configuration, the bit rate, the makeup gain and the
// sample conversion) and the AAC encoder over libavcodec.
#include "internal/rdcap/audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/format.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/version.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

namespace vantrel::rdcap {

std::vector<uint8_t> AacConfig(int rate, int channels) {
  static constexpr int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000,
                                   24000, 22050, 16000, 12000, 11025, 8000};
  const int* at = std::find(std::begin(kRates), std::end(kRates), rate);
  if (at == std::end(kRates) || channels <= 0) return {};
  const int i = int(at - std::begin(kRates));
  return {uint8_t(0x10 | (i >> 1)), uint8_t(((i & 1) << 7) | ((channels & 0x0f) << 3))};
}

int AacKbps(int wished) {
  if (wished <= 0) return 128;
  if (wished <= 111) return 96;
  if (wished <= 143) return 128;
  if (wished <= 175) return 160;
  return 192;
}

double MakeupDB(double level_db) {
  if (std::isnan(level_db)) return 0;
  return std::clamp(-level_db, 0.0, 60.0) + 0.0;  // never -0 (a level of 0 dB)
}

double TurnGain(bool hw_volume, bool muted, double level_db, AudioStats& st) {
  if (hw_volume) return 1;
  if (muted) ++st.MutedTicks;
  st.MakeupDB = MakeupDB(level_db);
  return std::pow(10.0, st.MakeupDB / 20);
}

namespace {

int16_t Sample16(double v) {
  if (std::isnan(v)) return 0;
  return int16_t(std::lround(std::clamp(v, -32768.0, 32767.0)));
}

}  // namespace

void ToPCM16(const uint8_t* mix, size_t frames, int block, MixSample kind, int out_channels,
             double gain, int16_t* out) {
  for (size_t f = 0; f < frames; ++f) {
    const uint8_t* frame = mix + f * size_t(block);
    for (int c = 0; c < out_channels; ++c) {
      if (kind == MixSample::Float32) {
        float s;
        std::memcpy(&s, frame + size_t(c) * 4, 4);
        *out++ = Sample16(double(s) * gain * 32767.0);
      } else {
        int16_t s;
        std::memcpy(&s, frame + size_t(c) * 2, 2);
        *out++ = Sample16(double(s) * gain);
      }
    }
  }
}

// --- The encoder ----------------------------------------------------------------------------------

namespace {

std::string AvError(int rc) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(rc, buf, sizeof buf);
  return buf;
}

}  // namespace

struct AacEncoder::Impl {
  AVCodecContext* cx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  int channels = 0;
  int unit = 0;                  // frames a unit
  std::vector<int16_t> pending;  // interleaved samples not yet a whole unit
  int64_t fed = 0;               // frames handed to the encoder: the next unit's time

  ~Impl() {
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&cx);
  }

  // Takes every unit the encoder has ready.
  void Drain(RunCtx& run, const UnitFunc& out) {
    while (!run.failed()) {
      const int rc = avcodec_receive_packet(cx, pkt);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      if (!run.Code(rc, "avcodec_receive_packet(aac)", rc < 0 ? AvError(rc) : "")) return;
      std::vector<uint8_t> u(pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt);
      if (!u.empty() && out) out(std::move(u));
    }
  }

  // One unit of samples from pending, starting at sample index at.
  void Encode(RunCtx& run, size_t at, const UnitFunc& out) {
    if (!run.Code(av_frame_make_writable(frame), "av_frame_make_writable")) return;
    const int16_t* s = pending.data() + at;
    for (int c = 0; c < channels; ++c) {
      float* plane = reinterpret_cast<float*>(frame->extended_data[c]);
      for (int i = 0; i < unit; ++i) plane[i] = float(s[size_t(i) * channels + c]) / 32768.0f;
    }
    frame->pts = fed;
    fed += unit;
    int rc = avcodec_send_frame(cx, frame);
    if (rc == AVERROR(EAGAIN)) {
      Drain(run, out);
      rc = avcodec_send_frame(cx, frame);
    }
    if (!run.Code(rc, "avcodec_send_frame(aac)", rc < 0 ? AvError(rc) : "")) return;
    Drain(run, out);
  }
};

AacEncoder::AacEncoder() : p_(std::make_unique<Impl>()) {}
AacEncoder::~AacEncoder() = default;

std::string AacEncoder::Name() { return base::Sprintf("libavcodec aac (%s)", LIBAVCODEC_IDENT); }

bool AacEncoder::Open(RunCtx& run, int rate, int channels, int kbps) {
  if (run.failed()) return false;
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!run.Ok(codec != nullptr, "avcodec_find_encoder_by_name(aac)",
              "this libavcodec has no AAC encoder")) {
    return false;
  }
  Impl& p = *p_;
  p.cx = avcodec_alloc_context3(codec);
  p.frame = av_frame_alloc();
  p.pkt = av_packet_alloc();
  if (!run.Ok(p.cx != nullptr && p.frame != nullptr && p.pkt != nullptr,
              "avcodec_alloc_context3(aac)", "out of memory")) {
    return false;
  }
  p.cx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  p.cx->sample_rate = rate;
  av_channel_layout_default(&p.cx->ch_layout, channels);
  p.cx->bit_rate = int64_t(kbps) * 1000;
  p.cx->profile = FF_PROFILE_AAC_LOW;
  p.cx->time_base = AVRational{1, rate};
  p.cx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  const int rc = avcodec_open2(p.cx, codec, nullptr);
  if (!run.Code(rc, "avcodec_open2(aac)", rc < 0 ? AvError(rc) : "")) return false;
  p.channels = channels;
  p.unit = p.cx->frame_size > 0 ? p.cx->frame_size : 1024;
  p.frame->format = AV_SAMPLE_FMT_FLTP;
  p.frame->nb_samples = p.unit;
  p.frame->sample_rate = rate;
  if (!run.Code(av_channel_layout_copy(&p.frame->ch_layout, &p.cx->ch_layout),
                "av_channel_layout_copy")) {
    return false;
  }
  return run.Code(av_frame_get_buffer(p.frame, 0), "av_frame_get_buffer");
}

std::vector<uint8_t> AacEncoder::Config() const {
  const AVCodecContext* cx = p_->cx;
  if (cx == nullptr || cx->extradata == nullptr) return {};
  return {cx->extradata, cx->extradata + cx->extradata_size};
}

void AacEncoder::Feed(RunCtx& run, const int16_t* samples, size_t frames, const UnitFunc& out) {
  Impl& p = *p_;
  if (run.failed() || p.cx == nullptr) return;
  p.pending.insert(p.pending.end(), samples, samples + frames * size_t(p.channels));
  const size_t per_unit = size_t(p.unit) * size_t(p.channels);
  size_t at = 0;
  while (!run.failed() && p.pending.size() - at >= per_unit) {
    p.Encode(run, at, out);
    at += per_unit;
  }
  p.pending.erase(p.pending.begin(), p.pending.begin() + ptrdiff_t(at));
}

}  // namespace vantrel::rdcap
