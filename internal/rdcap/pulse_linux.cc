// The sound capture of a PulseAudio server: the default sink's monitor source, recorded in the
// sink's own sample format, polled every 10 ms on the capture thread through a main loop of the
// run's own (no thread of libpulse's).
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "base/format.h"
#include "internal/rdcap/audio.h"

namespace vantrel::rdcap {

namespace {

using Steady = std::chrono::steady_clock;

constexpr auto kAnswerLimit = std::chrono::seconds(5);
constexpr auto kTurn = std::chrono::milliseconds(10);

// The sink as the server last described it.
struct Sink {
  bool found = false;
  uint32_t index = PA_INVALID_INDEX;
  pa_sample_spec sample{};
  pa_channel_map map{};
  std::string monitor;
  pa_cvolume volume{};
  bool mute = false;
  bool hw_volume = false;
};

void TakeSink(const pa_sink_info* i, Sink& s) {
  s.found = true;
  s.index = i->index;
  s.sample = i->sample_spec;
  s.map = i->channel_map;
  s.monitor = i->monitor_source_name != nullptr ? i->monitor_source_name : "";
  s.volume = i->volume;
  s.mute = i->mute != 0;
  s.hw_volume = (i->flags & PA_SINK_HW_VOLUME_CTRL) != 0;
}

class Capture {
 public:
  Capture(RunCtx& run, const base::Context& ctx, AudioStats& st)
      : run_(run), ctx_(ctx), st_(st) {}

  void Run(const std::string& server, const AudioOptions& o, const FormatFunc& on_format,
           const UnitFunc& on_unit);

 private:
  bool Ended() const { return ctx_.Done().Raised() || run_.failed(); }
  std::string ContextError() const { return pa_strerror(pa_context_errno(pc_)); }

  // Dispatches the main loop's events for at most timeout.
  void Turn(Steady::duration timeout);
  // The link and the stream are still up; otherwise records why under what.
  bool Alive(std::string_view what);
  // Turns the main loop until done() holds, the run ends, the link or stream fails (recorded
  // under what) or the server has not answered within the limit (recorded too).
  bool WaitFor(const std::function<bool()>& done, std::string_view what);
  // Waits for op to finish; a null op records the context's error under what.
  bool Await(pa_operation* op, std::string_view what);
  void Poll(double gain, const UnitFunc& on_unit);

  RunCtx& run_;
  const base::Context& ctx_;
  AudioStats& st_;
  pa_mainloop* ml_ = nullptr;
  pa_context* pc_ = nullptr;
  pa_stream* stream_ = nullptr;
  Sink sink_;
  bool discont_ = false;  // the server dropped audio we had not read in time
  MixSample kind_ = MixSample::Float32;
  int block_ = 0;
  int out_ch_ = 0;
  std::vector<int16_t> pcm_;
  AacEncoder enc_;
};

void Capture::Turn(Steady::duration timeout) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  if (pa_mainloop_prepare(ml_, int(std::max<int64_t>(us, 0))) < 0 || pa_mainloop_poll(ml_) < 0 ||
      pa_mainloop_dispatch(ml_) < 0) {
    run_.Fail(StepError("pa_mainloop_iterate"));
  }
}

bool Capture::Alive(std::string_view what) {
  const pa_context_state_t cs = pa_context_get_state(pc_);
  if (cs == PA_CONTEXT_FAILED || cs == PA_CONTEXT_TERMINATED) {
    return run_.Ok(false, what, ContextError());
  }
  if (stream_ != nullptr) {
    const pa_stream_state_t ss = pa_stream_get_state(stream_);
    if (ss == PA_STREAM_FAILED || ss == PA_STREAM_TERMINATED) {
      const int e = pa_context_errno(pc_);
      return run_.Ok(false, what, e != 0 ? pa_strerror(e) : "the sink's monitor went away");
    }
  }
  return !run_.failed();
}

bool Capture::WaitFor(const std::function<bool()>& done, std::string_view what) {
  const auto limit = Steady::now() + kAnswerLimit;
  while (!Ended()) {
    if (!Alive(what)) return false;
    if (done()) return true;
    const auto now = Steady::now();
    if (now >= limit) {
      return run_.Ok(false, what, base::Sprintf("the sound server did not answer within %v",
                                                std::chrono::duration_cast<base::Duration>(
                                                    kAnswerLimit)));
    }
    Turn(std::min<Steady::duration>(limit - now, kTurn));
  }
  return false;
}

bool Capture::Await(pa_operation* op, std::string_view what) {
  if (!run_.Ok(op != nullptr, what, ContextError())) return false;
  const bool ok =
      WaitFor([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, what);
  pa_operation_unref(op);
  return ok;
}

void Capture::Run(const std::string& server, const AudioOptions& o, const FormatFunc& on_format,
                  const UnitFunc& on_unit) {
  ml_ = run_.Out("pa_mainloop_new", [] { return pa_mainloop_new(); }, pa_mainloop_free);
  if (run_.failed()) return;
  pc_ = run_.Out(
      "pa_context_new",
      [this] { return pa_context_new(pa_mainloop_get_api(ml_), "vantrel remote desktop"); },
      [](pa_context* c) {
        pa_context_disconnect(c);
        pa_context_unref(c);
      });
  if (run_.failed()) return;
  if (!run_.Ok(pa_context_connect(pc_, server.empty() ? nullptr : server.c_str(),
                                  PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0,
               "pa_context_connect", ContextError()) ||
      !WaitFor([this] { return pa_context_get_state(pc_) == PA_CONTEXT_READY; },
               "pa_context_connect")) {
    return;
  }

  // The default sink and what it plays.
  std::string sink_name;
  auto on_server = [](pa_context*, const pa_server_info* i, void* u) {
    if (i->default_sink_name != nullptr) *static_cast<std::string*>(u) = i->default_sink_name;
  };
  if (!Await(pa_context_get_server_info(pc_, on_server, &sink_name),
             "pa_context_get_server_info")) {
    return;
  }
  if (sink_name.empty()) {
    run_.Fail(base::NewError("rdcap: the sound server has no default sink"));
    return;
  }
  auto on_sink = [](pa_context*, const pa_sink_info* i, int eol, void* u) {
    if (eol == 0 && i != nullptr) TakeSink(i, *static_cast<Sink*>(u));
  };
  if (!Await(pa_context_get_sink_info_by_name(pc_, sink_name.c_str(), on_sink, &sink_),
             "pa_context_get_sink_info_by_name")) {
    return;
  }
  if (!sink_.found) {
    run_.Fail(base::Errorf("rdcap: the default sink %q is gone", sink_name));
    return;
  }

  // The mix: the sink's own format, which the monitor carries unconverted.
  const pa_sample_spec& sample = sink_.sample;
  st_.MixRate = int(sample.rate);
  st_.MixChannels = sample.channels;
  st_.MixBits = int(pa_sample_size(&sample) * 8);
  st_.MixFloat = sample.format == PA_SAMPLE_FLOAT32NE;
  st_.HWVolume = sink_.hw_volume;
  if (sample.format == PA_SAMPLE_FLOAT32NE) {
    kind_ = MixSample::Float32;
  } else if (sample.format == PA_SAMPLE_S16NE) {
    kind_ = MixSample::PCM16;
  } else {
    run_.Fail(base::Errorf("rdcap: audio mix format %s bits=%d is not float32 or pcm16",
                           pa_sample_format_to_string(sample.format), st_.MixBits));
    return;
  }
  if (sample.rate != 48000 && sample.rate != 44100) {
    run_.Fail(base::Errorf("rdcap: audio mix rate %d is not 44100 or 48000", sample.rate));
    return;
  }
  block_ = int(pa_frame_size(&sample));
  out_ch_ = std::min<int>(sample.channels, 2);

  st_.Encoder = AacEncoder::Name();
  const int kbps = AacKbps(o.Kbps);
  if (!enc_.Open(run_, int(sample.rate), out_ch_, kbps)) return;

  // The monitor stream, corked until the format has been told. It never moves to another
  // source: when the sink goes, the stream fails and the run ends.
  stream_ = run_.Out(
      "pa_stream_new",
      [this] { return pa_stream_new(pc_, "vantrel remote desktop", &sink_.sample, &sink_.map); },
      [](pa_stream* s) {
        pa_stream_disconnect(s);
        pa_stream_unref(s);
      });
  if (run_.failed()) return;
  pa_stream_set_overflow_callback(
      stream_, [](pa_stream*, void* u) { *static_cast<bool*>(u) = true; }, &discont_);
  pa_buffer_attr attr{};
  attr.maxlength = uint32_t(pa_usec_to_bytes(1'000'000, &sample));
  attr.fragsize = uint32_t(pa_usec_to_bytes(10'000, &sample));
  attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
  const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                       PA_STREAM_START_CORKED);
  if (!run_.Ok(pa_stream_connect_record(stream_, sink_.monitor.c_str(), &attr, flags) >= 0,
               "pa_stream_connect_record", ContextError()) ||
      !WaitFor([this] { return pa_stream_get_state(stream_) == PA_STREAM_READY; },
               "pa_stream_connect_record")) {
    return;
  }

  // The sink's volume and mute, kept current from the server's change notices.
  pa_context_set_subscribe_callback(
      pc_,
      [](pa_context* c, pa_subscription_event_type_t t, uint32_t idx, void* u) {
        auto* self = static_cast<Capture*>(u);
        if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK ||
            (t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_CHANGE ||
            idx != self->sink_.index) {
          return;
        }
        // Only what the gain needs: the stream keeps the format it was made with.
        auto on_change = [](pa_context*, const pa_sink_info* i, int eol, void* u) {
          if (eol != 0 || i == nullptr) return;
          Sink& s = *static_cast<Sink*>(u);
          s.volume = i->volume;
          s.mute = i->mute != 0;
          s.hw_volume = (i->flags & PA_SINK_HW_VOLUME_CTRL) != 0;
        };
        if (pa_operation* op = pa_context_get_sink_info_by_index(c, idx, on_change, &self->sink_)) {
          pa_operation_unref(op);
        }
      },
      this);
  if (!Await(pa_context_subscribe(pc_, PA_SUBSCRIPTION_MASK_SINK, nullptr, nullptr),
             "pa_context_subscribe")) {
    return;
  }

  if (on_format) on_format(AudioFormat{int(sample.rate), out_ch_, AacConfig(int(sample.rate), out_ch_),
                                       kbps});
  if (!Await(pa_stream_cork(stream_, 0, nullptr, nullptr), "pa_stream_cork")) return;

  const auto began = Steady::now();
  while (!Ended()) {
    const auto wake = Steady::now() + kTurn;
    for (auto now = Steady::now(); now < wake && !Ended(); now = Steady::now()) Turn(wake - now);
    if (!Alive("the sound server link")) break;
    Poll(TurnGain(sink_.hw_volume, sink_.mute,
                  pa_sw_volume_to_dB(pa_cvolume_max(&sink_.volume)), st_),
         on_unit);
  }
  st_.Secs = std::chrono::duration<double>(Steady::now() - began).count();
  // The server need not hear the end: the stream and the link go with the run's objects.
}

void Capture::Poll(double gain, const UnitFunc& on_unit) {
  const UnitFunc out = [&](std::vector<uint8_t>&& u) {
    ++st_.Encoded;
    st_.Bytes += int64_t(u.size());
    if (on_unit) on_unit(std::move(u));
  };
  while (!run_.failed()) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (!run_.Ok(pa_stream_peek(stream_, &data, &bytes) == 0, "pa_stream_peek", ContextError())) {
      return;
    }
    if (bytes == 0) return;  // nothing to read (a null buffer of no length)
    const size_t n = bytes / size_t(block_);
    ++st_.Packets;
    st_.Frames += int(n);
    // A hole in the stream (no data, only its length) is silence, so the time stays whole.
    if (data == nullptr) ++st_.Silent;
    if (std::exchange(discont_, false)) ++st_.Discont;
    const size_t samples = n * size_t(out_ch_);
    if (pcm_.size() < samples) pcm_.resize(samples);
    if (data == nullptr) {
      std::fill_n(pcm_.begin(), samples, int16_t{0});
    } else {
      ToPCM16(static_cast<const uint8_t*>(data), n, block_, kind_, out_ch_, gain, pcm_.data());
    }
    pa_stream_drop(stream_);
    if (n > 0) enc_.Feed(run_, pcm_.data(), n, out);
  }
}

}  // namespace

std::pair<AudioStats, base::Error> PulseAudio::RunAudio(const base::Context& ctx,
                                                        const AudioOptions& o,
                                                        const FormatFunc& on_format,
                                                        const UnitFunc& on_unit) {
  auto lock = TryAudioCapture();
  if (!lock) return {AudioStats{}, ErrBusy};
  const std::function<void()> end_awake = KeepAwake();
  AudioStats st;
  base::Error err;
  {
    RunCtx run;
    Capture cap(run, ctx, st);
    cap.Run(server_, o, on_format, on_unit);
    run.ReleaseAll();  // while the callbacks' object still lives
    err = run.err();
  }
  end_awake();
  return {st, err};
}

}  // namespace vantrel::rdcap
