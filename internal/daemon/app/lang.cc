#include <mutex>

#include "internal/daemon/app/daemon.h"

namespace vantrel::app {

LiveLang::LiveLang(std::string chosen) : lang_(i18n::Resolve(chosen)), chosen_(std::move(chosen)) {}

i18n::Lang LiveLang::Get() const {
  std::shared_lock lk(mu_);
  return lang_;
}

std::string LiveLang::Chosen() const {
  std::shared_lock lk(mu_);
  return chosen_;
}

i18n::Lang LiveLang::Set(std::string chosen) {
  i18n::Lang resolved = i18n::Resolve(chosen);
  std::unique_lock lk(mu_);
  lang_ = resolved;
  chosen_ = std::move(chosen);
  return resolved;
}

}  // namespace vantrel::app
