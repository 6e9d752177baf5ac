// The identity in use in memory: device id, token and e-mail of the signed-in account, replaced
// as a whole so a reader never pairs the token of one sign-in with the device of another.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vantrel::self {

struct Identity {
  std::string device_id;
  std::string token;  // a bearer secret: never printed or logged
  std::string email;

  friend bool operator==(const Identity&, const Identity&) = default;
};

// Read and replaced from any thread; each reader works on the copy it got, and of two concurrent
// replacements the later one stays.
class Holder {
 public:
  // The current identity, or an empty one before the first Set.
  Identity Get() const;
  void Set(Identity id);
  // Keeps the device id and e-mail, replaces the token.
  void SetToken(std::string token);

  std::string DeviceID() const { return Get().device_id; }
  std::string Token() const { return Get().token; }
  std::string Email() const { return Get().email; }

 private:
  // Held only to copy or swap the pointer. libstdc++ 12's atomic shared_ptr releases its internal
  // lock after a load with relaxed order, which ThreadSanitizer rightly reports as a race.
  mutable std::mutex mu_;
  std::shared_ptr<const Identity> v_;
};

// A text source as the control-server client and the status model take it.
using Source = std::function<std::string()>;

// Sources that read the holder on every call; a null holder gives empty texts.
Source TokenOf(std::shared_ptr<const Holder> h);
Source DeviceIDOf(std::shared_ptr<const Holder> h);
Source EmailOf(std::shared_ptr<const Holder> h);

// A source that always gives s, for a client acting for an account other than the one in use.
Source Fixed(std::string s);

}  // namespace vantrel::self
