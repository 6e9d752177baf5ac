#include "rtc/webrtc/agent_options.h"

#include "rtc/webrtc/errors.h"

namespace vantrel::webrtc {

std::vector<ice::CandidateType> resolveCandidateTypes(bool lite, ICETransportPolicy policy) {
  if (lite) return {ice::CandidateType::kHost};
  switch (policy) {
    case ICETransportPolicy::kRelay: return {ice::CandidateType::kRelay};
    case ICETransportPolicy::kNoHost:
      return {ice::CandidateType::kServerReflexive, ice::CandidateType::kRelay};
    default: return {};
  }
}

ice::MulticastDNSMode sanitizedMDNSMode(ice::MulticastDNSMode mode) {
  if (mode == ice::MulticastDNSMode::kDisabled || mode == ice::MulticastDNSMode::kQueryAndGather) {
    return mode;
  }
  return ice::MulticastDNSMode::kQueryOnly;
}

ice::CandidateType resolveNAT1To1CandidateType(ICECandidateType t) {
  switch (t) {
    case ICECandidateType::kHost: return ice::CandidateType::kHost;
    case ICECandidateType::kSrflx: return ice::CandidateType::kServerReflexive;
    default: return ice::CandidateType::kUnspecified;
  }
}

std::vector<ice::AddressRewriteRule> legacyNAT1To1AddressRewriteRules(
    const std::vector<std::string>& entries, ice::CandidateType type) {
  std::vector<ice::AddressRewriteRule> rules;
  std::vector<std::string> catch_all;
  for (const std::string& entry : entries) {
    const size_t slash = entry.find('/');
    if (slash != std::string::npos && entry.find('/', slash + 1) == std::string::npos) {
      ice::AddressRewriteRule r;
      r.External = {entry.substr(0, slash)};
      r.Local = entry.substr(slash + 1);
      r.AsCandidateType = type;
      rules.push_back(std::move(r));
      catch_all.push_back(entry.substr(0, slash));
    } else {
      catch_all.push_back(entry);
    }
  }
  if (!catch_all.empty()) {
    ice::AddressRewriteRule r;
    r.External = std::move(catch_all);
    r.AsCandidateType = type;
    rules.push_back(std::move(r));
  }
  return rules;
}

base::Result<std::vector<namedAgentOption>> buildAgentOptions(
    const SettingEngine& se, const std::vector<stun::URI>& validatedServers,
    ICETransportPolicy gatherPolicy) {
  std::vector<namedAgentOption> out;
  auto add = [&out](std::string_view name, ice::AgentOption o) {
    out.push_back({name, std::move(o)});
  };
  const auto& c = se.candidates;

  // The base options, always given.
  add("WithICELite", ice::WithICELite(c.ICELite));
  add("WithUrls", ice::WithUrls(validatedServers));
  add("WithPortRange", ice::WithPortRange(se.ephemeralUDP.PortMin, se.ephemeralUDP.PortMax));
  add("WithLoggerFactory", ice::WithLoggerFactory(se.LoggerFactory));
  add("WithInterfaceFilter", ice::WithInterfaceFilter(c.InterfaceFilter));
  add("WithIPFilter", ice::WithIPFilter(c.IPFilter));
  add("WithRemoteIPFilter", ice::WithRemoteIPFilter(c.RemoteIPFilter));
  add("WithNet", ice::WithNet(se.net));
  add("WithMulticastDNSMode", ice::WithMulticastDNSMode(sanitizedMDNSMode(c.MulticastDNSMode)));
  add("WithTCPMux", ice::WithTCPMux(se.iceTCPMux));
  add("WithUDPMux", ice::WithUDPMux(se.iceUDPMux));
  add("WithProxyDialer", ice::WithProxyDialer(se.iceProxyDialer));
  add("WithBindingRequestHandler", ice::WithBindingRequestHandler(se.iceBindingRequestHandler));

  if (auto types = resolveCandidateTypes(c.ICELite, gatherPolicy); !types.empty()) {
    add("WithCandidateTypes", ice::WithCandidateTypes(std::move(types)));
  }

  // The agent checks the lengths (at least 3 and 16 characters) while it is built.
  if (!c.UsernameFragment.empty() || !c.Password.empty()) {
    add("WithLocalCredentials", ice::WithLocalCredentials(c.UsernameFragment, c.Password));
  }

  const auto& rules = c.addressRewriteRules;
  if (!rules.empty() && !c.NAT1To1IPs.empty()) return base::Fail(errAddressRewriteWithNAT1To1);
  if (!rules.empty()) {
    add("WithAddressRewriteRules", ice::WithAddressRewriteRules(rules));
  } else if (!c.NAT1To1IPs.empty()) {
    add("WithAddressRewriteRules",
        ice::WithAddressRewriteRules(legacyNAT1To1AddressRewriteRules(
            c.NAT1To1IPs, resolveNAT1To1CandidateType(c.NAT1To1IPCandidateType))));
  }

  const auto& t = se.timeout;
  if (t.ICEDisconnectedTimeout) {
    add("WithDisconnectedTimeout", ice::WithDisconnectedTimeout(*t.ICEDisconnectedTimeout));
  }
  if (t.ICEFailedTimeout) add("WithFailedTimeout", ice::WithFailedTimeout(*t.ICEFailedTimeout));
  if (t.ICEKeepaliveInterval) {
    add("WithKeepaliveInterval", ice::WithKeepaliveInterval(*t.ICEKeepaliveInterval));
  }
  if (t.ICEHostAcceptanceMinWait) {
    add("WithHostAcceptanceMinWait", ice::WithHostAcceptanceMinWait(*t.ICEHostAcceptanceMinWait));
  }
  if (t.ICESrflxAcceptanceMinWait) {
    add("WithSrflxAcceptanceMinWait",
        ice::WithSrflxAcceptanceMinWait(*t.ICESrflxAcceptanceMinWait));
  }
  if (t.ICEPrflxAcceptanceMinWait) {
    add("WithPrflxAcceptanceMinWait",
        ice::WithPrflxAcceptanceMinWait(*t.ICEPrflxAcceptanceMinWait));
  }
  if (t.ICERelayAcceptanceMinWait) {
    add("WithRelayAcceptanceMinWait",
        ice::WithRelayAcceptanceMinWait(*t.ICERelayAcceptanceMinWait));
  }
  if (t.ICESTUNGatherTimeout) {
    add("WithSTUNGatherTimeout", ice::WithSTUNGatherTimeout(*t.ICESTUNGatherTimeout));
  }

  if (!c.MulticastDNSHostName.empty()) {
    add("WithMulticastDNSHostName", ice::WithMulticastDNSHostName(c.MulticastDNSHostName));
  }
  if (c.IncludeLoopbackCandidate) add("WithIncludeLoopback", ice::WithIncludeLoopback());
  if (se.iceDisableActiveTCP) add("WithDisableActiveTCP", ice::WithDisableActiveTCP());
  if (se.iceMaxBindingRequests) {
    add("WithMaxBindingRequests", ice::WithMaxBindingRequests(*se.iceMaxBindingRequests));
  }
  if (se.iceUseCandidateCheckPriority) {
    add("WithEnableUseCandidateCheckPriority", ice::WithEnableUseCandidateCheckPriority());
  }

  const renominationSettings& r = se.renomination;
  if (r.enabled || r.automatic) {
    NominationValueGenerator generator = r.generator;
    add("WithRenomination", ice::WithRenomination([generator]() -> uint32_t {
          return generator ? generator() : 0;
        }));
    if (r.attributeType) {
      add("WithNominationAttribute", ice::WithNominationAttribute(*r.attributeType));
    }
    if (r.automatic) {
      add("WithAutomaticRenomination",
          ice::WithAutomaticRenomination(r.automaticInterval.value_or(base::Duration::zero())));
    }
  }

  std::vector<ice::NetworkType> types;
  for (NetworkType n : c.ICENetworkTypes) types.push_back(static_cast<ice::NetworkType>(n));
  if (types.empty()) types = {ice::NetworkType::kUDP4, ice::NetworkType::kUDP6};
  add("WithNetworkTypes", ice::WithNetworkTypes(std::move(types)));
  return out;
}

}  // namespace vantrel::webrtc
