// The ICE agent's construction options from the setting engine and the gatherer's own servers
// and policy: which setting becomes which option, under which condition, in which order. The
// gatherer builds its agent from an all-default configuration and these options only.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "rtc/ice/agent.h"
#include "rtc/stun/uri.h"
#include "rtc/webrtc/ice_candidate.h"
#include "rtc/webrtc/ice_enums.h"
#include "rtc/webrtc/setting_engine.h"

namespace vantrel::webrtc {

// One option with the name of the agent option it is, so that the list reads in tests and logs.
struct namedAgentOption {
  std::string_view name;
  ice::AgentOption option;
};

// The option list, in its fixed order. Fails only when address rewrite rules and 1:1 entries are
// both set; every other bad value fails when its option runs.
base::Result<std::vector<namedAgentOption>> buildAgentOptions(
    const SettingEngine& se, const std::vector<stun::URI>& validatedServers,
    ICETransportPolicy gatherPolicy);

// Host only for a lite agent; relay only, or server-reflexive then relay, by policy; none (the
// agent's default) for the policy that allows all.
std::vector<ice::CandidateType> resolveCandidateTypes(bool lite, ICETransportPolicy policy);
// Disabled and query-and-gather stay; anything else, unset included, is query-only.
ice::MulticastDNSMode sanitizedMDNSMode(ice::MulticastDNSMode mode);
ice::CandidateType resolveNAT1To1CandidateType(ICECandidateType t);
// "external/local" entries give a rule each; every external address (with or without a local
// part) also goes into one catch-all rule at the end. Entries are neither trimmed nor checked.
std::vector<ice::AddressRewriteRule> legacyNAT1To1AddressRewriteRules(
    const std::vector<std::string>& entries, ice::CandidateType type);

}  // namespace vantrel::webrtc
