// Test and benchmark support: one side of a data-only connection assembled from the transports
// (ICE gatherer and transport, DTLS transport, an SCTP association over DTLS, data channels on
// the SCTP transport). Each side writes its description with the SDP package and reads the
// other's; the offerer is ICE-controlling. Channels the peer opens are accepted through the
// establishment protocol and handed to the data channel handler.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/random.h"
#include "rtc/datachannel/datachannel.h"
#include "rtc/sctp/association.h"
#include "rtc/webrtc/api.h"
#include "rtc/webrtc/data_channel.h"
#include "rtc/webrtc/dtls_testutil.h"
#include "rtc/webrtc/dtls_transport.h"
#include "rtc/webrtc/ice_gatherer.h"
#include "rtc/webrtc/ice_testutil.h"
#include "rtc/webrtc/ice_transport.h"
#include "rtc/webrtc/sctp_transport.h"
#include "rtc/webrtc/sdp/sdp.h"
#include "rtc/webrtc/sdp_readers.h"

namespace vantrel::webrtc::testutil {

class Peer {
 public:
  // Channels of up to max_message bytes.
  explicit Peer(SettingEngine s, uint32_t max_message = 1 << 20)
      : ice_(std::move(s)), cert_(NewCert()), max_message_(max_message) {
    api_ = ice_.api;
    dtls_ = *api_->NewDTLSTransport(ice_.transport, {cert_});
    sctp_ = api_->NewSCTPTransport(dtls_);
    log_ = api_->settingEngine.LoggerFactory->NewLogger("peer");
  }
  ~Peer() { Close(); }

  // Runs for every channel the peer opens, before the channel counts as open.
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) {
    std::lock_guard lk(mu_);
    on_channel_ = std::move(fn);
  }

  // Gathers every candidate and writes the description: credentials, fingerprint, the data
  // section with its candidates. An offer leaves the DTLS role open; an answer takes the client.
  base::Result<std::string> Describe(bool offer) {
    offerer_ = offer;
    std::vector<ICECandidate> candidates = ice_.GatherAll();
    auto params = ice_.gatherer->GetLocalParameters();
    if (!params) return base::Fail(params.error());
    auto fps = cert_.GetFingerprints();
    if (!fps) return base::Fail(fps.error());

    sdp::SessionDescription d;
    d.origin = {"-", std::to_string(base::FastRand64() >> 2), 2, "IN", "IP4", "127.0.0.1"};
    d.session_name = "-";
    d.times.push_back({});
    d.attributes.push_back({"fingerprint", fps->front().Algorithm + " " + fps->front().Value});
    d.attributes.push_back({"group", "BUNDLE 0"});
    sdp::MediaDescription m;
    m.media_name.media = "application";
    m.media_name.port = 9;
    m.media_name.protos = {"UDP", "DTLS", "SCTP"};
    m.media_name.formats = {"webrtc-datachannel"};
    m.connections.push_back({"IN", "IP4", {"0.0.0.0", std::nullopt, std::nullopt}});
    m.attributes.push_back({"ice-ufrag", params->UsernameFragment});
    m.attributes.push_back({"ice-pwd", params->Password});
    m.attributes.push_back({"setup", offer ? "actpass" : "active"});
    m.attributes.push_back({"mid", "0"});
    m.attributes.push_back({"sctp-port", "5000"});
    m.attributes.push_back({"max-message-size", std::to_string(max_message_)});
    for (const ICECandidate& c : candidates) {
      std::string text = c.ToJSON().Candidate;
      if (text.starts_with("candidate:")) text.erase(0, 10);
      m.attributes.push_back({"candidate", text});
    }
    m.attributes.push_back({"end-of-candidates", ""});
    d.media.push_back(std::move(m));
    return sdp::Marshal(d);
  }

  // Reads the peer's description and connects: ICE, DTLS, then the SCTP association; blocks
  // until all three are up. Both sides call it at once.
  base::Error Connect(std::string_view remote) {
    auto d = sdp::Unmarshal(remote);
    if (!d) return d.error();
    auto details = extractICEDetails(*d, &log_);
    if (!details) return details.error();
    auto fp = extractFingerprint(*d);
    if (!fp) return fp.error();
    for (const ICECandidate& c : details->Candidates) {
      if (base::Error err = ice_.transport->AddRemoteCandidate(&c)) return err;
    }
    ICEParameters ip;
    ip.UsernameFragment = details->Ufrag;
    ip.Password = details->Password;
    if (base::Error err = ice_.transport->Start(
            nullptr, ip, offerer_ ? ICERole::kControlling : ICERole::kControlled)) {
      return err;
    }
    DTLSParameters dp;
    dp.Role = dtlsRoleFromSDP(&*d);
    dp.Fingerprints = {{fp->second, fp->first}};
    if (base::Error err = dtls_->Start(dp)) return err;

    auto association = sctp::ClientWithOptions(
        {sctp::WithNetConn(sctpConnOverDTLS(dtls_->conn())), sctp::WithMaxMessageSize(max_message_),
         sctp::WithLoggerFactory(api_->settingEngine.LoggerFactory)});
    if (!association) return association.error();
    sctp_->setAssociation(*association);
    accepting_ = std::thread([this, a = *association] { AcceptLoop(a); });
    return {};
  }

  // A channel of ours, opened on the association.
  base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(const DataChannelParameters& p) {
    auto dc = api_->newDataChannel(p, nullptr, api_->settingEngine.LoggerFactory->NewLogger("dc"));
    if (!dc) return dc;
    {
      std::unique_lock lk(sctp_->lock);
      sctp_->dataChannels.push_back(*dc);
    }
    if (base::Error err = (*dc)->open(sctp_)) return base::Fail(err);
    return dc;
  }

  // Ends the association, the accept loop, DTLS and ICE; the channels still listed are closed.
  void Close() {
    if (closed_.exchange(true)) return;
    std::vector<std::shared_ptr<DataChannel>> channels;
    {
      std::unique_lock lk(sctp_->lock);
      channels.swap(sctp_->dataChannels);
    }
    for (const auto& c : channels) {
      (void)c->Close();
      c->setReadyState(DataChannelState::kClosed);
    }
    if (auto a = sctp_->association()) (void)a->Close();
    if (accepting_.joinable()) accepting_.join();
    sctp_->setAssociation(nullptr);
    (void)dtls_->Stop();
    (void)ice_.transport->Stop();
    (void)ice_.gatherer->Close();
  }

  const std::shared_ptr<API>& api() const { return api_; }
  const std::shared_ptr<SCTPTransport>& sctp() const { return sctp_; }
  const std::shared_ptr<DTLSTransport>& dtls() const { return dtls_; }

 private:
  // Takes every stream the peer opens until the association ends; each stream's open message is
  // read on a task of its own, so a silent stream holds no other up.
  void AcceptLoop(std::shared_ptr<sctp::Association> a) {
    datachannel::AcceptOptions opts;
    opts.dtlsClient = dtls_->role() == DTLSRole::kClient;
    opts.openTimeout = std::chrono::seconds(30);
    std::vector<std::thread> opening;
    for (;;) {
      auto stream = a->AcceptStream();
      if (!stream) break;
      opening.emplace_back([this, s = *stream, opts] {
        datachannel::Config cfg;
        cfg.LoggerFactory = api_->settingEngine.LoggerFactory;
        auto dc = datachannel::DataChannel::Server(s, cfg, opts);
        if (!dc) {
          log_.Warnf("refused a channel: %v", dc.error());
          return;
        }
        Adopt(*dc);
      });
    }
    for (auto& t : opening) t.join();
  }

  void Adopt(const std::shared_ptr<datachannel::DataChannel>& dc) {
    const datachannel::Config& c = dc->config();
    DataChannelParameters p;
    p.Label = c.Label;
    p.Protocol = c.Protocol;
    p.ID = dc->StreamIdentifier();
    p.Ordered = !datachannel::Unordered(c.ChannelType);
    switch (c.ChannelType & 0x7f) {
      case datachannel::ChannelTypePartialReliableRexmit:
        p.MaxRetransmits = static_cast<uint16_t>(c.ReliabilityParameter);
        break;
      case datachannel::ChannelTypePartialReliableTimed:
        p.MaxPacketLifeTime = static_cast<uint16_t>(c.ReliabilityParameter);
        break;
      default: break;
    }
    auto ch = api_->newDataChannel(p, sctp_, api_->settingEngine.LoggerFactory->NewLogger("dc"));
    if (!ch) {
      (void)dc->Close();
      return;
    }
    sctp_->reserveDataChannelID(dc->StreamIdentifier());
    {
      std::unique_lock lk(sctp_->lock);
      sctp_->dataChannels.push_back(*ch);
    }
    std::function<void(std::shared_ptr<DataChannel>)> fn;
    {
      std::lock_guard lk(mu_);
      fn = on_channel_;
    }
    if (fn) fn(*ch);
    (*ch)->handleOpen(dc, true, false);
  }

  ICESide ice_;
  Certificate cert_;
  const uint32_t max_message_;
  std::shared_ptr<API> api_;
  std::shared_ptr<DTLSTransport> dtls_;
  std::shared_ptr<SCTPTransport> sctp_;
  base::Logger log_;
  bool offerer_ = false;
  std::atomic<bool> closed_{false};
  std::thread accepting_;
  std::mutex mu_;
  std::function<void(std::shared_ptr<DataChannel>)> on_channel_;  // guarded by mu_
};

}  // namespace vantrel::webrtc::testutil
