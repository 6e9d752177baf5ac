#include "rtc/ice/address_rewrite.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/text.h"

namespace vantrel::ice {

using base::net::IP;
using base::net::Prefix;

namespace {

std::string Trimmed(std::string_view s) { return std::string(base::text::TrimSpace(s)); }

bool IsV4(const IP& ip) { return ip.Unmap().Is4(); }

// The text an address is filed under: the dotted form for IPv4, mapped or not.
std::string Canonical(const IP& ip) { return ip.Unmap().String(); }

CandidateType RuleType(CandidateType t) {
  return t == CandidateType::kUnspecified ? CandidateType::kHost : t;
}

std::string NetworksKey(const std::vector<NetworkType>& networks) {
  if (networks.empty()) return "*";
  std::vector<std::string> names;
  for (NetworkType t : networks) names.emplace_back(String(t));
  std::sort(names.begin(), names.end());
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ",";
    out += names[i];
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string OrStar(const std::string& s) { return s.empty() ? "*" : s; }

std::string FamilyKey(const std::string& text) {
  auto ip = IP::Parse(text);
  if (!ip) return "family:unknown";
  return IsV4(*ip) ? "family:ipv4" : "family:ipv6";
}

}  // namespace

Result<IP> validateIPString(const std::string& text) {
  auto ip = IP::Parse(text);
  if (!ip || !ip->Zone().empty()) return base::Fail(ErrInvalidNAT1To1IPMapping);
  return *ip;
}

Result<std::vector<std::string>> sanitizeExternalIPs(const std::vector<std::string>& external) {
  std::vector<std::string> kept;
  for (const auto& raw : external) {
    std::string e = Trimmed(raw);
    if (e.empty() || std::find(kept.begin(), kept.end(), e) != kept.end()) continue;
    if (e.find('/') != std::string::npos || !validateIPString(e)) {
      return base::Fail(ErrInvalidNAT1To1IPMapping);
    }
    kept.push_back(std::move(e));
  }
  if (kept.empty()) return base::Fail(ErrInvalidNAT1To1IPMapping);
  return kept;
}

Result<AddressRewriteRule> sanitizeAddressRewriteRule(const AddressRewriteRule& rule) {
  AddressRewriteRule out = rule;
  auto external = sanitizeExternalIPs(rule.External);
  if (!external) return base::Fail(external.error());
  out.External = std::move(*external);
  out.Local = Trimmed(rule.Local);
  if (!out.Local.empty() && !validateIPString(out.Local)) {
    return base::Fail(ErrInvalidNAT1To1IPMapping);
  }
  switch (out.Mode) {
    case AddressRewriteMode::addressRewriteModeUnspecified:
      out.Mode = RuleType(out.AsCandidateType) == CandidateType::kHost
                     ? AddressRewriteMode::AddressRewriteReplace
                     : AddressRewriteMode::AddressRewriteAppend;
      break;
    case AddressRewriteMode::AddressRewriteReplace:
    case AddressRewriteMode::AddressRewriteAppend: break;
    default: return base::Fail(ErrInvalidNAT1To1IPMapping);
  }
  return out;
}

Result<std::vector<NetworkType>> sanitizeTransportNetworkTypes(
    const std::vector<NetworkType>& types) {
  std::vector<NetworkType> out;
  for (NetworkType t : types) {
    const int v = static_cast<int>(t);
    if (v < 1 || v > 4) return base::Fail(ErrProtoType);
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

std::string deriveAddressRewriteLocalScopeKey(const std::string& local) { return FamilyKey(local); }

std::string deriveAddressRewriteFamilyScopeKey(const std::string& external) {
  return FamilyKey(external);
}

std::vector<addressRewriteExternalEntry> enumerateAddressRewriteExternalEntries(
    const AddressRewriteRule& rule) {
  std::vector<addressRewriteExternalEntry> out;
  const std::string local = Trimmed(rule.Local);
  for (const auto& raw : rule.External) {
    std::string e = Trimmed(raw);
    if (e.empty()) continue;
    std::string key = local.empty() ? deriveAddressRewriteFamilyScopeKey(e)
                                    : deriveAddressRewriteLocalScopeKey(local);
    out.push_back({std::move(e), std::move(key)});
  }
  return out;
}

std::vector<addressRewriteConflict> findAddressRewriteRuleConflicts(
    const std::vector<AddressRewriteRule>& rules) {
  std::vector<addressRewriteConflict> out;
  std::map<addressRewriteScopeKey, std::set<std::string>> seen;
  for (const auto& rule : rules) {
    for (auto& entry : enumerateAddressRewriteExternalEntries(rule)) {
      addressRewriteScopeKey scope{RuleType(rule.AsCandidateType), rule.Iface, rule.CIDR,
                                   NetworksKey(rule.Networks), entry.localScopeKey};
      auto& set = seen[scope];
      if (!set.empty() && !set.contains(entry.externalIP)) {
        out.push_back({scope, std::vector<std::string>(set.begin(), set.end()), entry.externalIP});
      }
      set.insert(entry.externalIP);
    }
  }
  return out;
}

void warnOnAddressRewriteConflicts(const base::Logger& log,
                                   const std::vector<AddressRewriteRule>& rules) {
  for (const auto& c : findAddressRewriteRuleConflicts(rules)) {
    const std::string scope = base::Sprintf(
        "candidate=%s iface=%s cidr=%s networks=%s local=%s", String(c.scope.candidateType),
        OrStar(c.scope.iface), OrStar(c.scope.cidr), OrStar(c.scope.networksKey),
        c.scope.localKey);
    log.Warnf(
        "detected overlapping address rewrite rule (%s): existing external IPs [%s], additional "
        "external IP %s",
        scope, Join(c.existingExternalIPs, ", "), c.conflictingExternal);
  }
}

// --- The mapper --------------------------------------------------------------------------------

void addressRewriteRuleMapping::addImplicitMapping(const IP& external, bool ipv4, const IP* local) {
  ipMapping& m = ipv4 ? ipv4Mapping : ipv6Mapping;
  if (local != nullptr) {
    m.ipMap[Canonical(*local)].push_back(external);
  } else {
    m.ipSole.push_back(external);
    m.catchAllSet = true;
  }
  m.valid = true;
}

namespace {

// The family's mapping when the rule applies to the IP on the interface, else null.
const ipMapping* ruleMappingForLookup(const addressRewriteRuleMapping& r, const IP& ip, bool v4,
                                      const std::string& iface) {
  if (!r.rule.Iface.empty() && r.rule.Iface != iface) return nullptr;
  if (r.cidr && !r.cidr->Contains(ip.Unmap())) return nullptr;
  const ipMapping& m = v4 ? r.ipv4Mapping : r.ipv6Mapping;
  return m.valid ? &m : nullptr;
}

}  // namespace

Result<ExternalIPs> addressRewriteMapper::findExternalIPs(CandidateType type,
                                                          const std::string& local_ip,
                                                          const std::string& iface) const {
  auto ip = validateIPString(local_ip);
  if (!ip) return base::Fail(ip.error());
  const bool v4 = IsV4(*ip);
  const std::string key = Canonical(*ip);
  auto it = rulesByCandidateType.find(type);
  if (it == rulesByCandidateType.end()) return ExternalIPs{};
  const addressRewriteRuleMapping* best = nullptr;
  const ipMapping* best_mapping = nullptr;
  int best_specificity = -1;
  for (const auto& r : it->second) {
    const ipMapping* m = ruleMappingForLookup(r, *ip, v4, iface);
    if (m == nullptr) continue;
    if (auto e = m->ipMap.find(key); e != m->ipMap.end()) return ExternalIPs{e->second, true, r.mode};
    if (!m->catchAllSet) continue;
    const bool has_iface = !r.rule.Iface.empty();
    const bool has_net = r.cidr.has_value();
    int specificity = 0;
    if (has_iface && has_net) {
      specificity = 3;
    } else if (has_iface) {
      specificity = 2;
    } else if (has_net && iface.empty()) {
      specificity = 1;
    }
    if (best == nullptr || specificity > best_specificity) {
      best = &r;
      best_mapping = m;
      best_specificity = specificity;
    }
  }
  if (best == nullptr) return ExternalIPs{};
  return ExternalIPs{best_mapping->ipSole, true, best->mode};
}

bool addressRewriteMapper::hasRules(CandidateType type) const {
  auto it = rulesByCandidateType.find(type);
  return it != rulesByCandidateType.end() && !it->second.empty();
}

bool addressRewriteMapper::hasRuleWithMode(CandidateType type, AddressRewriteMode mode) const {
  auto it = rulesByCandidateType.find(type);
  if (it == rulesByCandidateType.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const addressRewriteRuleMapping& r) { return r.mode == mode; });
}

Result<std::shared_ptr<const addressRewriteMapper>> newAddressRewriteMapper(
    const std::vector<AddressRewriteRule>& rules) {
  if (rules.empty()) return std::shared_ptr<const addressRewriteMapper>();
  auto mapper = std::make_shared<addressRewriteMapper>();
  for (const auto& rule : rules) {
    const CandidateType type = RuleType(rule.AsCandidateType);
    if (type == CandidateType::kPeerReflexive) {
      return base::Fail(ErrUnsupportedNAT1To1IPCandidateType);
    }
    addressRewriteRuleMapping r;
    r.rule = rule;
    r.mode = rule.Mode != AddressRewriteMode::addressRewriteModeUnspecified
                 ? rule.Mode
                 : (type == CandidateType::kHost ? AddressRewriteMode::AddressRewriteReplace
                                                 : AddressRewriteMode::AddressRewriteAppend);
    if (rule.Networks.empty()) {
      r.allowIPv4 = r.allowIPv6 = true;
    } else {
      for (NetworkType t : rule.Networks) {
        r.allowIPv4 = r.allowIPv4 || IsIPv4(t);
        r.allowIPv6 = r.allowIPv6 || IsIPv6(t);
      }
    }
    if (!r.allowIPv4 && !r.allowIPv6) continue;
    if (!rule.CIDR.empty()) {
      auto p = Prefix::Parse(rule.CIDR);
      if (!p || !p->IsValid()) return base::Fail(ErrInvalidNAT1To1IPMapping);
      r.cidr = Prefix(p->Addr().Unmap(), p->Addr().Is4In6() ? p->Bits() - 96 : p->Bits()).Masked();
    }
    std::optional<IP> local;
    const std::string local_text = Trimmed(rule.Local);
    if (!local_text.empty()) {
      auto ip = validateIPString(local_text);
      if (!ip) return base::Fail(ip.error());
      local = *ip;
      if (r.cidr && !r.cidr->Contains(local->Unmap())) {
        return base::Fail(
            base::Errorf("%w: Invalid local IP is outside CIDR", ErrInvalidNAT1To1IPMapping));
      }
    }
    bool stored = false;
    for (const auto& raw : rule.External) {
      const std::string e = Trimmed(raw);
      if (e.find('/') != std::string::npos) return base::Fail(ErrInvalidNAT1To1IPMapping);
      auto ip = validateIPString(e);
      if (!ip) return base::Fail(ip.error());
      bool v4;
      if (local) {
        v4 = IsV4(*local);
      } else if (r.cidr) {
        v4 = IsV4(r.cidr->Addr());
      } else {
        v4 = IsV4(*ip);
      }
      if (v4 ? !r.allowIPv4 : !r.allowIPv6) continue;
      r.addImplicitMapping(*ip, v4, local ? &*local : nullptr);
      stored = true;
    }
    if (!stored) {
      // A rule that maps to nothing still matches, and suppresses the candidate under replace.
      if (local) {
        const bool v4 = IsV4(*local);
        if (v4 ? r.allowIPv4 : r.allowIPv6) {
          ipMapping& m = v4 ? r.ipv4Mapping : r.ipv6Mapping;
          m.ipMap[Canonical(*local)];
          m.valid = true;
        }
      } else {
        for (bool v4 : {true, false}) {
          if (v4 ? !r.allowIPv4 : !r.allowIPv6) continue;
          ipMapping& m = v4 ? r.ipv4Mapping : r.ipv6Mapping;
          m.valid = true;
          m.catchAllSet = true;
        }
      }
    }
    if (r.ipv4Mapping.valid || r.ipv6Mapping.valid) {
      mapper->rulesByCandidateType[type].push_back(std::move(r));
    }
  }
  if (mapper->rulesByCandidateType.empty()) return std::shared_ptr<const addressRewriteMapper>();
  return std::shared_ptr<const addressRewriteMapper>(std::move(mapper));
}

}  // namespace vantrel::ice
