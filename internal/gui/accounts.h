// Accounts, organisations and pins as the page reaches them: signing the device in (by password
// or Google), adding, switching and forgetting accounts, the organisation requests whose
// refusals reach the page as objects, the web console's token and its hand-over script, and the
// person's folder pins in pins.json.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "internal/daemon/client/client.h"
#include "internal/gui/rpc.h"

namespace vantrel::gui {

// The largest pins.json accepted.
inline constexpr size_t kMaxPins = 1 << 20;

// An account outcome for the page: `result` (ok, bad_credentials, name_taken, current,
// unavailable, google_off) and `detail`, left out when empty.
struct accountAnswer {
  std::string result;
  std::string detail;
};
accountAnswer accountWord(const base::Error& err);
std::string encodeAnswer(const accountAnswer& a);

// Opens a sign-in address in the browser: `unavailable` for an address that is not http or
// https with a host, or that the browser would not take.
accountAnswer openGoogle(std::string_view url);

// The console hand-over script: puts the seed in the console page's session storage once per
// browsing session, on the console's own origin only.
base::Result<std::string> ConsoleOrigin(std::string_view url);
base::Result<std::string> ConsoleSeed(const client::ConsoleToken& t);

// pins.json in the per-user folder.
base::Result<std::string> pinsPath();
std::string loadPins();
base::Error savePins(std::string_view text);
bool isJSONObject(std::string_view text);

// The login and account methods, the organisation methods (an area of their own) and the pins.
methodArea accountMethods();
methodArea orgMethods();

// Opens an address with the person's default handler; replaced in tests.
using opener = std::function<base::Error(const std::string& url)>;
void setOpener(opener open);

}  // namespace vantrel::gui
