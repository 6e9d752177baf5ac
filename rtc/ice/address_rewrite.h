// Address rewrite rules: advertise other addresses than the ones found on the interfaces (the
// public address of a one-to-one NAT, a known external address), in place of the local address
// or beside it. Rules are checked and normalised when they are given to an agent, and compiled
// once into the read-only mapper that gathering asks.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/net/addr.h"
#include "rtc/ice/enums.h"

namespace vantrel::ice {

VANTREL_SENTINEL(ErrInvalidNAT1To1IPMapping, "invalid address rewrite mapping");
VANTREL_SENTINEL(ErrUnsupportedNAT1To1IPCandidateType,
                 "unsupported address rewrite candidate type");
VANTREL_SENTINEL(ErrProtoType, "invalid transport protocol type");
inline const base::Error& ErrInvalidAddressRewriteMapping = ErrInvalidNAT1To1IPMapping;
inline const base::Error& ErrUnsupportedAddressRewriteCandidateType =
    ErrUnsupportedNAT1To1IPCandidateType;

enum class AddressRewriteMode : int {
  addressRewriteModeUnspecified = 0,
  AddressRewriteReplace = 1,  // announce the external addresses instead of the local one
  AddressRewriteAppend = 2,   // announce them beside it
};

struct AddressRewriteRule {
  std::vector<std::string> External;  // external IPs to advertise
  std::string Local;                   // the one local IP the rule maps; empty: any
  std::string Iface;                   // interface the rule is limited to; empty: any
  std::string CIDR;                    // range the rule is limited to; empty: any
  CandidateType AsCandidateType = CandidateType::kUnspecified;  // unspecified counts as host
  AddressRewriteMode Mode = AddressRewriteMode::addressRewriteModeUnspecified;
  std::vector<NetworkType> Networks;  // empty: all
  friend bool operator==(const AddressRewriteRule&, const AddressRewriteRule&) = default;
};

// --- Checking rules ----------------------------------------------------------------------------

// Trimmed, de-duplicated bare IPs; at least one. A range or a bad address refuses the list.
Result<std::vector<std::string>> sanitizeExternalIPs(const std::vector<std::string>& external);
// The rule with its external list cleaned, its local IP trimmed and checked, and its mode
// defaulted (replace for host rules, append for the others).
Result<AddressRewriteRule> sanitizeAddressRewriteRule(const AddressRewriteRule& rule);
// Duplicates dropped, the first occurrence keeping its place; a value outside 1..4 refuses all.
Result<std::vector<NetworkType>> sanitizeTransportNetworkTypes(
    const std::vector<NetworkType>& types);

struct addressRewriteScopeKey {
  CandidateType candidateType = CandidateType::kHost;
  std::string iface;
  std::string cidr;
  std::string networksKey;
  std::string localKey;
  auto operator<=>(const addressRewriteScopeKey&) const = default;
};

struct addressRewriteExternalEntry {
  std::string externalIP;
  std::string localScopeKey;
};

struct addressRewriteConflict {
  addressRewriteScopeKey scope;
  std::vector<std::string> existingExternalIPs;  // sorted
  std::string conflictingExternal;
};

// "family:ipv4", "family:ipv6" or "family:unknown" for the rule's local address...
std::string deriveAddressRewriteLocalScopeKey(const std::string& local);
// ... or, without one, for the external address itself.
std::string deriveAddressRewriteFamilyScopeKey(const std::string& external);
std::vector<addressRewriteExternalEntry> enumerateAddressRewriteExternalEntries(
    const AddressRewriteRule& rule);
// Scopes that would give one candidate two different external addresses, in rule order.
std::vector<addressRewriteConflict> findAddressRewriteRuleConflicts(
    const std::vector<AddressRewriteRule>& rules);
// One warning per conflict; conflicts never refuse rules.
void warnOnAddressRewriteConflicts(const base::Logger& log,
                                   const std::vector<AddressRewriteRule>& rules);

// --- The mapper --------------------------------------------------------------------------------

// An IPv4 or IPv6 address in text form, without zone or prefix.
Result<base::net::IP> validateIPString(const std::string& text);

struct ipMapping {
  std::vector<base::net::IP> ipSole;  // the catch-all form: a rule without a local address
  std::unordered_map<std::string, std::vector<base::net::IP>> ipMap;  // by local canonical text
  bool valid = false;
  bool catchAllSet = false;
};

struct addressRewriteRuleMapping {
  AddressRewriteRule rule;
  AddressRewriteMode mode = AddressRewriteMode::AddressRewriteReplace;
  ipMapping ipv4Mapping;
  ipMapping ipv6Mapping;
  std::optional<base::net::Prefix> cidr;
  bool allowIPv4 = false;
  bool allowIPv6 = false;

  void addImplicitMapping(const base::net::IP& external, bool ipv4, const base::net::IP* local);
};

struct ExternalIPs {
  std::vector<base::net::IP> ips;  // fresh copies
  bool matched = false;
  AddressRewriteMode mode = AddressRewriteMode::addressRewriteModeUnspecified;
};

class addressRewriteMapper {
 public:
  // Which external addresses a local IP of a candidate type maps to, on an interface (possibly
  // empty). Fails only for an unparsable local IP.
  Result<ExternalIPs> findExternalIPs(CandidateType type, const std::string& local_ip,
                                      const std::string& iface) const;
  // Whether rules of the type exist, and whether one of them has the given mode.
  bool hasRules(CandidateType type) const;
  bool hasRuleWithMode(CandidateType type, AddressRewriteMode mode) const;

  std::map<CandidateType, std::vector<addressRewriteRuleMapping>> rulesByCandidateType;
};

// The compiled rules, or null (and no error) when none is left.
Result<std::shared_ptr<const addressRewriteMapper>> newAddressRewriteMapper(
    const std::vector<AddressRewriteRule>& rules);

}  // namespace vantrel::ice
