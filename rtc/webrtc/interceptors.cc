#include "rtc/webrtc/interceptors.h"

#include <map>
#include <mutex>

namespace vantrel::webrtc {
namespace {

// Peer connection id to the statistics source of its chain.
struct StatsGetters {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<interceptor::StatsGetter>> byID;  // guarded by mu
};
StatsGetters& statsGetter() {
  static auto* g = new StatsGetters();  // used by tasks that may outlive static destruction
  return *g;
}

}  // namespace

InterceptorOption WithInterceptorLoggerFactory(std::shared_ptr<base::LoggerFactory> f) {
  return [f](interceptorOptions& o) { o.loggerFactory = f; };
}

base::Error ConfigureNackWithOptions(MediaEngine& m, interceptor::Registry& r,
                                     std::vector<interceptor::Option> generator,
                                     std::vector<interceptor::Option> responder) {
  m.RegisterFeedback({"nack", ""}, RTPCodecType::kVideo);
  m.RegisterFeedback({"nack", "pli"}, RTPCodecType::kVideo);
  r.Add(interceptor::NewResponderInterceptorFactory(std::move(responder)));
  r.Add(interceptor::NewGeneratorInterceptorFactory(std::move(generator)));
  return {};
}

base::Error ConfigureSimulcastExtensionHeaders(MediaEngine& m) {
  for (auto uri : {sdesMidURI, sdesRTPStreamIDURI, sdesRepairRTPStreamIDURI}) {
    if (auto err = m.RegisterHeaderExtension({std::string(uri)}, RTPCodecType::kVideo)) {
      return err;
    }
  }
  return {};
}

base::Error ConfigureTWCCSenderWithOptions(MediaEngine& m, interceptor::Registry& r,
                                           std::vector<interceptor::Option> options) {
  for (auto kind : {RTPCodecType::kVideo, RTPCodecType::kAudio}) {
    m.RegisterFeedback({"transport-cc", ""}, kind);
    if (auto err = m.RegisterHeaderExtension({std::string(interceptor::kTransportCCURI)}, kind)) {
      return err;
    }
  }
  r.Add(interceptor::NewTWCCSenderInterceptorFactory(std::move(options)));
  return {};
}

base::Error RegisterDefaultInterceptorsWithOptions(MediaEngine& m, interceptor::Registry& r,
                                                   std::vector<InterceptorOption> options) {
  interceptorOptions o;
  for (const auto& opt : options) {
    if (opt) opt(o);
  }
  if (o.loggerFactory) {
    for (auto* list : {&o.nackGeneratorOptions, &o.nackResponderOptions, &o.reportReceiverOptions,
                       &o.reportSenderOptions, &o.statsOptions, &o.twccOptions}) {
      list->push_back(interceptor::WithLoggerFactory(o.loggerFactory));
    }
  }
  if (auto err = ConfigureNackWithOptions(m, r, o.nackGeneratorOptions, o.nackResponderOptions)) {
    return err;
  }
  r.Add(interceptor::NewReceiverInterceptorFactory(o.reportReceiverOptions));
  r.Add(interceptor::NewSenderInterceptorFactory(o.reportSenderOptions));
  if (auto err = ConfigureSimulcastExtensionHeaders(m)) return err;
  r.Add(interceptor::NewStatsInterceptorFactory(
      o.statsOptions, [](const std::string& id, std::shared_ptr<interceptor::StatsGetter> g) {
        auto& s = statsGetter();
        std::lock_guard lock(s.mu);
        s.byID[id] = std::move(g);
      }));
  return ConfigureTWCCSenderWithOptions(m, r, o.twccOptions);
}

std::pair<std::shared_ptr<interceptor::StatsGetter>, bool> lookupStats(const std::string& id) {
  auto& s = statsGetter();
  std::lock_guard lock(s.mu);
  auto it = s.byID.find(id);
  if (it == s.byID.end() || !it->second) return {nullptr, false};
  return {it->second, true};
}

void deleteStats(const std::string& id) {
  auto& s = statsGetter();
  std::lock_guard lock(s.mu);
  s.byID.erase(id);
}

interceptor::StreamInfo createStreamInfo(
    const std::string& id, SSRC ssrc, SSRC ssrcRTX, SSRC ssrcFEC, PayloadType pt, PayloadType ptRTX,
    PayloadType ptFEC, const RTPCodecCapability& codec,
    const std::vector<RTPHeaderExtensionParameter>& extensions) {
  interceptor::StreamInfo info;
  info.ID = id;
  info.SSRC = ssrc;
  info.SSRCRetransmission = ssrcRTX;
  info.SSRCForwardErrorCorrection = ssrcFEC;
  info.PayloadType = pt;
  info.PayloadTypeRetransmission = ptRTX;
  info.PayloadTypeForwardErrorCorrection = ptFEC;
  for (const auto& e : extensions) info.RTPHeaderExtensions.push_back({e.URI, e.ID});
  info.MimeType = codec.MimeType;
  info.ClockRate = codec.ClockRate;
  info.Channels = codec.Channels;
  info.SDPFmtpLine = codec.SDPFmtpLine;
  for (const auto& f : codec.RTCPFeedback) info.RTCPFeedback.push_back({f.Type, f.Parameter});
  return info;
}

base::Result<size_t> interceptorToTrackLocalWriter::WriteRTP(const rtp::Header& h,
                                                             std::span<const uint8_t> payload) {
  auto w = interceptor.load();
  if (!w) return size_t(0);
  interceptor::Attributes a;
  return w->Write(h, payload, a);
}

base::Result<size_t> interceptorToTrackLocalWriter::Write(std::span<const uint8_t> b) {
  rtp::Packet p;
  if (auto err = p.Unmarshal(b)) return base::Fail(err);
  return WriteRTP(p.Header, p.Payload);
}

}  // namespace vantrel::webrtc
