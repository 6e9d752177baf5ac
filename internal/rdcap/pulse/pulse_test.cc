// The sound capture against a real PulseAudio server of the test's own with a null sink: a
// tone played into it with sox comes back from the decoded units at its frequency and level,
// in each mix format the capture takes; the formats it does not take, a missing server or sink,
// and a server that goes away end the run with their texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "internal/rdcap/audio.h"
#include "internal/rdcap/pulse/pulse_testing.h"

namespace vantrel::rdcap {
namespace {

using pulsetesting::PulseServer;
using ::testing::HasSubstr;

std::string NullSink(const std::string& sample) { return "module-null-sink sink_name=out " + sample; }

// One capture run on a thread of its own, collecting the format and the units.
class Listen {
 public:
  Listen(const std::string& server, int kbps) : src_(server) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    AudioOptions o;
    o.Kbps = kbps;
    thread_ = std::thread([this, o] {
      auto r = src_.RunAudio(
          ctx_, o,
          [this](const AudioFormat& f) {
            std::lock_guard lk(mu_);
            format_ = f;
            formats_++;
          },
          [this](std::vector<uint8_t>&& u) {
            std::lock_guard lk(mu_);
            if (formats_ == 0) unit_before_format_ = true;
            units_.push_back(std::move(u));
          });
      std::lock_guard lk(mu_);
      stats_ = r.first;
      err_ = r.second;
      ended_ = true;
    });
  }
  ~Listen() { End(); }

  // Whether the capture has told its format (it started) within the limit.
  bool Started() {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lk(mu_);
        if (formats_ > 0 || ended_) return formats_ > 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool Ended(std::chrono::milliseconds within) {
    for (auto until = std::chrono::steady_clock::now() + within;
         std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard lk(mu_);
        if (ended_) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void End() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

  AudioFormat format() {
    std::lock_guard lk(mu_);
    return format_;
  }
  std::vector<std::vector<uint8_t>> units() {
    std::lock_guard lk(mu_);
    return units_;
  }
  AudioStats stats() {
    std::lock_guard lk(mu_);
    return stats_;
  }
  base::Error err() {
    std::lock_guard lk(mu_);
    return err_;
  }
  int formats() {
    std::lock_guard lk(mu_);
    return formats_;
  }
  bool unit_before_format() {
    std::lock_guard lk(mu_);
    return unit_before_format_;
  }

 private:
  PulseAudio src_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  AudioFormat format_;
  int formats_ = 0;
  bool unit_before_format_ = false;
  std::vector<std::vector<uint8_t>> units_;
  AudioStats stats_;
  base::Error err_;
  bool ended_ = false;
};

#define REQUIRE_SERVER(s) \
  if (!(s).up()) GTEST_SKIP() << (s).why()

constexpr double kAmplitude = 0.05;

// Plays a 1 kHz tone of kAmplitude for 1.5 s while the listen runs, then ends the listen.
void PlayThrough(const PulseServer& server, Listen& l) {
  ASSERT_TRUE(l.Started()) << l.err().Message();
  auto sox = server.Tone(1000, kAmplitude, 1.5);
  ASSERT_TRUE(sox.has_value());
  auto st = sox->Wait();
  ASSERT_TRUE(st && st->Success());
  // What the sink played last reaches the monitor within a few fragments.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  l.End();
}

std::vector<float> Decode(const std::vector<uint8_t>& asc,
                          const std::vector<std::vector<uint8_t>>& units, int* rate) {
  pulsetesting::AacDecoder dec(asc);
  EXPECT_TRUE(dec.ok());
  std::vector<float> all;
  for (const auto& u : units) {
    auto got = dec.Decode(u);
    all.insert(all.end(), got.begin(), got.end());
  }
  *rate = dec.rate();
  return all;
}

struct Row {
  std::string sink;    // the null sink's sample format
  std::string volume;  // the sink's volume, as pactl takes it
  int kbps = 0;        // asked
  int want_kbps = 0;   // taken
  std::vector<uint8_t> asc;
  int rate = 0, ch = 0;  // of the stream told
  int mix_ch = 0, mix_bits = 0;
  bool mix_float = false;
  double makeup_db = 0;
};

// In every mix the capture takes, the tone comes back at 1 kHz and at the level it was played
// at: a software volume below 0 dB is made up for.
TEST(PulseAudio, TheTonePlayedComesBackFromTheUnits) {
  const std::vector<Row> rows = {
      {"rate=48000 channels=2 format=float32le", "-20dB", 0, 128, {0x11, 0x90}, 48000, 2, 2, 32,
       true, 20},
      {"rate=44100 channels=2 format=s16le", "0dB", 100, 96, {0x12, 0x10}, 44100, 2, 2, 16, false,
       0},
      {"rate=48000 channels=1 format=s16le", "-6dB", 150, 160, {0x11, 0x88}, 48000, 1, 1, 16,
       false, 6},
      // 5.1: the first two channels (front left and right) are kept.
      {"rate=48000 channels=6 channel_map=surround-51 format=float32le", "0dB", 200, 192, {0x11, 0x90},
       48000, 2, 6, 32, true, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.sink);
    PulseServer server({NullSink(r.sink)});
    REQUIRE_SERVER(server);
    ASSERT_TRUE(server.Pactl({"set-sink-volume", "out", r.volume}));
    Listen l(server.address(), r.kbps);
    PlayThrough(server, l);
    ASSERT_FALSE(l.err()) << l.err().Message();
    const AudioFormat f = l.format();
    EXPECT_EQ(l.formats(), 1);
    EXPECT_FALSE(l.unit_before_format());
    EXPECT_EQ(f.Rate, r.rate);
    EXPECT_EQ(f.Channels, r.ch);
    EXPECT_EQ(f.ASC, r.asc);
    EXPECT_EQ(f.Kbps, r.want_kbps);

    const auto units = l.units();
    ASSERT_GT(units.size(), 40u);
    int64_t bytes = 0;
    for (const auto& u : units) {
      bytes += int64_t(u.size());
      // Raw units: no ADTS sync word in front.
      ASSERT_FALSE(u.size() >= 2 && u[0] == 0xff && (u[1] & 0xf0) == 0xf0);
    }
    const AudioStats st = l.stats();
    EXPECT_EQ(st.MixRate, r.rate);
    EXPECT_EQ(st.MixChannels, r.mix_ch);
    EXPECT_EQ(st.MixBits, r.mix_bits);
    EXPECT_EQ(st.MixFloat, r.mix_float);
    EXPECT_FALSE(st.HWVolume);
    EXPECT_NEAR(st.MakeupDB, r.makeup_db, 0.01);
    EXPECT_EQ(st.MutedTicks, 0);
    EXPECT_EQ(st.Encoded, int(units.size()));
    EXPECT_EQ(st.Bytes, bytes);
    EXPECT_EQ(st.Encoder, AacEncoder::Name());
    EXPECT_GT(st.Packets, 0);
    // Every frame the monitor gave is counted; the units cover them but the last part unit.
    EXPECT_GE(st.Frames, int64_t(units.size()) * 1024);
    // A sink that plays nothing gives the monitor nothing: what was taken is about the tone.
    EXPECT_GT(st.Secs, 1.5);
    EXPECT_GT(double(st.Frames) / r.rate, 1.4);
    EXPECT_LT(double(st.Frames) / r.rate, st.Secs + 0.1);

    int rate = 0;
    const auto tone = pulsetesting::Steady(Decode(f.ASC, units, &rate), r.rate);
    EXPECT_EQ(rate, r.rate);
    ASSERT_GT(tone.size(), size_t(r.rate));  // more than a second of it
    const auto m = pulsetesting::Measure(tone, r.rate);
    EXPECT_NEAR(m.hz, 1000, 20);
    EXPECT_NEAR(m.amplitude, kAmplitude, kAmplitude * 0.1);
  }
}

// A muted sink is counted, and what the monitor gives is silence.
TEST(PulseAudio, AMutedSinkIsCounted) {
  PulseServer server({NullSink("rate=48000 channels=2 format=float32le")});
  REQUIRE_SERVER(server);
  ASSERT_TRUE(server.Pactl({"set-sink-mute", "out", "1"}));
  Listen l(server.address(), 0);
  PlayThrough(server, l);
  ASSERT_FALSE(l.err()) << l.err().Message();
  const AudioStats st = l.stats();
  EXPECT_GT(st.MutedTicks, 50);
  int rate = 0;
  const auto all = Decode(l.format().ASC, l.units(), &rate);
  ASSERT_FALSE(all.empty());
  float peak = 0;
  for (float v : all) peak = std::max(peak, std::fabs(v));
  EXPECT_LT(peak, 0.001);
}

// The volume is followed while the run goes on.
TEST(PulseAudio, AChangedVolumeChangesTheMakeup) {
  PulseServer server({NullSink("rate=48000 channels=2 format=float32le")});
  REQUIRE_SERVER(server);
  Listen l(server.address(), 0);
  ASSERT_TRUE(l.Started()) << l.err().Message();
  ASSERT_TRUE(server.Pactl({"set-sink-volume", "out", "-80dB"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  l.End();
  ASSERT_FALSE(l.err()) << l.err().Message();
  EXPECT_NEAR(l.stats().MakeupDB, 60, 0.01);
}

TEST(PulseAudio, MixesItDoesNotTakeEndTheRunAtOnce) {
  struct Bad {
    std::string sink;
    std::string err;
    int rate, ch, bits;
    bool flt;
  };
  const std::vector<Bad> rows = {
      {"rate=48000 channels=2 format=s24le",
       "rdcap: audio mix format s24le bits=24 is not float32 or pcm16", 48000, 2, 24, false},
      {"rate=96000 channels=2 format=float32le", "rdcap: audio mix rate 96000 is not 44100 or 48000",
       96000, 2, 32, true},
  };
  for (const Bad& r : rows) {
    SCOPED_TRACE(r.sink);
    PulseServer server({NullSink(r.sink)});
    REQUIRE_SERVER(server);
    Listen l(server.address(), 0);
    ASSERT_TRUE(l.Ended(std::chrono::seconds(10)));
    EXPECT_EQ(l.err().Message(), r.err);
    EXPECT_EQ(l.formats(), 0);
    const AudioStats st = l.stats();
    EXPECT_EQ(st.MixRate, r.rate);
    EXPECT_EQ(st.MixChannels, r.ch);
    EXPECT_EQ(st.MixBits, r.bits);
    EXPECT_EQ(st.MixFloat, r.flt);
    EXPECT_EQ(st.Encoder, "");
  }
}

TEST(PulseAudio, NoServerOrNoSinkEndsTheRunWithItsText) {
  {
    PulseServer server({});
    REQUIRE_SERVER(server);
    Listen l(server.address(), 0);
    ASSERT_TRUE(l.Ended(std::chrono::seconds(10)));
    EXPECT_EQ(l.err().Message(), "rdcap: the sound server has no default sink");
  }
  PulseServer gone({});
  REQUIRE_SERVER(gone);
  gone.Stop();
  Listen l(gone.address(), 0);
  ASSERT_TRUE(l.Ended(std::chrono::seconds(10)));
  EXPECT_THAT(l.err().Message(), HasSubstr("rdcap: pa_context_connect failed: "));
  EXPECT_EQ(l.formats(), 0);
}

// A server that takes the connection but never answers holds the run for 5 s at most; the
// caller's end stops the wait at once, without an error.
TEST(PulseAudio, AServerThatDoesNotAnswerIsWaitedForFiveSeconds) {
  char tmpl[] = "/tmp/vantrel-mute-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/native";
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  {
    const auto began = std::chrono::steady_clock::now();
    Listen l("unix:" + path, 0);
    ASSERT_TRUE(l.Ended(std::chrono::seconds(15)));
    EXPECT_EQ(l.err().Message(),
              "rdcap: pa_context_connect failed: the sound server did not answer within 5s");
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(4900));
  }
  {
    Listen l("unix:" + path, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto began = std::chrono::steady_clock::now();
    l.End();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
    EXPECT_FALSE(l.err()) << l.err().Message();
  }
  close(fd);
  std::filesystem::remove_all(tmpl);
}

// A server that goes away ends the run with its text; one capture at a time.
TEST(PulseAudio, AServerThatGoesAwayEndsTheRun) {
  PulseServer server({NullSink("rate=48000 channels=2 format=float32le")});
  REQUIRE_SERVER(server);
  Listen l(server.address(), 0);
  ASSERT_TRUE(l.Started()) << l.err().Message();
  {
    PulseAudio second(server.address());
    auto [st, err] = second.RunAudio(base::Background(), {}, nullptr, nullptr);
    EXPECT_EQ(err, ErrBusy);
  }
  // Stopped once a unit has come: a server gone before the stream's start is answered (the
  // format is told before it) ends the run with that step's text, pa_stream_cork.
  for (int i = 0; i < 1000 && l.units().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(l.units().empty());
  server.Stop();
  ASSERT_TRUE(l.Ended(std::chrono::seconds(10)));
  EXPECT_EQ(l.err().Message(), "rdcap: the sound server link failed: Connection terminated");
  EXPECT_GT(l.stats().Secs, 0);
}

// A sink that goes away ends the run: the stream is not moved to another source.
TEST(PulseAudio, ASinkThatGoesAwayEndsTheRun) {
  PulseServer server({NullSink("rate=48000 channels=2 format=float32le"),
                      "module-null-sink sink_name=other"});
  REQUIRE_SERVER(server);
  ASSERT_TRUE(server.Pactl({"set-default-sink", "out"}));
  Listen l(server.address(), 0);
  ASSERT_TRUE(l.Started()) << l.err().Message();
  // The module of the sink named out (the other null sink stays).
  const auto modules = server.Pactl({"list", "short", "modules"});
  ASSERT_TRUE(modules.has_value());
  std::string index;
  for (std::istringstream in(*modules); std::getline(in, index);) {
    if (index.find("sink_name=out") != std::string::npos) break;
  }
  index = index.substr(0, index.find('\t'));
  ASSERT_FALSE(index.empty()) << *modules;
  ASSERT_TRUE(server.Pactl({"unload-module", index}));
  ASSERT_TRUE(l.Ended(std::chrono::seconds(10)));
  EXPECT_EQ(l.err().Message(), "rdcap: the sound server link failed: Entity killed");
}

}  // namespace
}  // namespace vantrel::rdcap
