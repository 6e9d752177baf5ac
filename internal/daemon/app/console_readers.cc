// The readers of the console's files: logind's seat file (or its stand-in) and a process's
// environment block. Apart from the rest so that the fuzz target builds them alone.
#include <charconv>

#include "internal/daemon/app/console.h"

namespace vantrel::app {

std::optional<ConsoleSession> ParseSeatFile(std::string_view text) {
  std::optional<std::string> active;
  std::optional<uid_t> uid;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "ACTIVE") {
      active = std::string(value);
    } else if (key == "ACTIVE_UID") {
      uid_t parsed = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
      if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) {
        uid = parsed;
      } else {
        uid.reset();
      }
    }
  }
  if (!active || active->empty() || !uid) return std::nullopt;
  return ConsoleSession{*active, *uid};
}

std::vector<std::string> PickEnvironment(std::string_view block,
                                         const std::vector<std::string_view>& keys) {
  std::vector<std::optional<std::string_view>> found(keys.size());
  while (!block.empty()) {
    const size_t end = block.find('\0');
    const std::string_view entry = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!found[i] && entry.substr(0, eq) == keys[i]) found[i] = entry;
    }
  }
  std::vector<std::string> out;
  for (const auto& entry : found) {
    if (entry) out.emplace_back(*entry);
  }
  return out;
}

}  // namespace vantrel::app
