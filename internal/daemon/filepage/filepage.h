// Where a device's file page lives: every device serves it under its own name in the internal
// domain, on a fixed port that the daemon hands to the file server.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::filepage {

inline constexpr std::string_view kDomain = ".vantrel.internal";
inline constexpr int kPort = 4321;

// "http://<name>.vantrel.internal:4321/": the host bracketed when it holds a ":", and escaped as
// URL hosts are (bytes other than letters, digits, "-._~" and "!$&'()*+,;=:[]<>\"" as %XX).
std::string PageURL(std::string_view device_name);

}  // namespace vantrel::filepage
