#include "internal/daemon/plumbing/names.h"

#include <mutex>

#include "base/text.h"

namespace vantrel::plumbing {
namespace {

std::mutex in_use_mu;
std::shared_ptr<NameRules> in_use;  // guarded by in_use_mu

}  // namespace

std::vector<std::string> SplitSearchList(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find_first_of(", ", i);
    if (end == std::string_view::npos) end = text.size();
    if (end > i) out.emplace_back(text.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

std::vector<std::string> Without(const std::vector<std::string>& list, std::string_view domain) {
  std::vector<std::string> out;
  for (const std::string& s : list) {
    if (!base::text::EqualFold(s, domain)) out.push_back(s);
  }
  return out;
}

std::shared_ptr<NameRules> ChooseNameRules(const NameRulesOptions& options) {
  if (std::shared_ptr<NameRules> resolved = NewResolvedNameRules(options)) return resolved;
  return NewFileNameRules(options);
}

void UseNameRules(std::shared_ptr<NameRules> rules) {
  std::lock_guard lk(in_use_mu);
  in_use = std::move(rules);
}

std::shared_ptr<NameRules> NameRulesInUse() {
  std::lock_guard lk(in_use_mu);
  if (!in_use) in_use = ChooseNameRules(NameRulesOptions{});
  return in_use;
}

base::Error Resolver(const base::Context& ctx, const std::string& alias, const std::string& domain,
                     const base::net::IP& server) {
  return NameRulesInUse()->Resolver(ctx, alias, domain, server);
}

base::Error CatchAll(const base::Context& ctx, const std::string& alias, const std::string& suffix,
                     const base::net::IP& server, bool on) {
  return NameRulesInUse()->CatchAll(ctx, alias, suffix, server, on);
}

base::Result<int> ForgetCatchAll(const base::Context& ctx) {
  return NameRulesInUse()->ForgetCatchAll(ctx);
}

base::Error ForgetResolver(const base::Context& ctx, const std::string& alias,
                           const std::string& domain) {
  return NameRulesInUse()->ForgetResolver(ctx, alias, domain);
}

}  // namespace vantrel::plumbing
