#include "internal/daemon/self/self.h"

#include <utility>

namespace vantrel::self {

Identity Holder::Get() const {
  std::shared_ptr<const Identity> cur;
  {
    std::lock_guard lock(mu_);
    cur = v_;
  }
  return cur ? *cur : Identity{};
}

void Holder::Set(Identity id) {
  std::shared_ptr<const Identity> next = std::make_shared<const Identity>(std::move(id));
  std::lock_guard lock(mu_);
  v_.swap(next);
}

void Holder::SetToken(std::string token) {
  Identity next = Get();
  next.token = std::move(token);
  Set(std::move(next));
}

Source TokenOf(std::shared_ptr<const Holder> h) {
  return [h = std::move(h)] { return h ? h->Token() : std::string(); };
}

Source DeviceIDOf(std::shared_ptr<const Holder> h) {
  return [h = std::move(h)] { return h ? h->DeviceID() : std::string(); };
}

Source EmailOf(std::shared_ptr<const Holder> h) {
  return [h = std::move(h)] { return h ? h->Email() : std::string(); };
}

Source Fixed(std::string s) {
  return [s = std::move(s)] { return s; };
}

}  // namespace vantrel::self
