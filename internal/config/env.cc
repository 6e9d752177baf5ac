// The daemon's VANTREL_ variables: the env file reader, the lookup that prefers the process
// environment, and the parsing of each variable.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>

#include "base/format.h"
#include "base/text.h"
#include "internal/config/config.h"

namespace vantrel::config {
namespace {

// A line that, with its line feed, does not fit in this many bytes ends the reading.
constexpr size_t kMaxLine = 64 * 1024;
// Reading ends after this many bytes, however short the lines: an env file is a few lines.
constexpr size_t kMaxEnvFile = 1 << 20;

std::string VarPrefix() {
  std::string prefix;
  for (char c : kProduct) {
    if (c >= 'a' && c <= 'z') {
      prefix += static_cast<char>(c - 'a' + 'A');
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      prefix += c;
    } else {
      prefix += '_';
    }
  }
  return prefix;
}

// Stores one line of an env file (without its line feed) in `values`.
void StoreLine(std::string_view line, bool first, std::map<std::string, std::string>* values) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (first && line.size() >= 3 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
  line = base::text::TrimSpace(line);
  if (line.empty() || line.front() == '#') return;
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string_view key = base::text::TrimSpace(line.substr(0, eq));
  std::string_view value = base::text::TrimSpace(line.substr(eq + 1));
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  (*values)[std::string(key)] = std::string(value);
}

std::string ProcessEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? std::string(v) : std::string();
}

bool ParseBoolTrue(std::string_view v) {
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

}  // namespace

std::string EnvVar(std::string_view suffix) {
  std::string name = VarPrefix();
  name += '_';
  name += suffix;
  return name;
}

std::map<std::string, std::string> ReadEnvFile(const std::string& path) {
  std::map<std::string, std::string> values;
  // Only a regular file is read: a FIFO or a device could block the daemon's start or never end.
  // O_NONBLOCK keeps the open itself from waiting for a FIFO's writer.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return values;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return values;
  }
  size_t total = 0;
  bool cut = false;  // bytes past the bound were left unread
  // Lines are taken as they arrive, so an overlong line stops the reading at once, however much
  // (or however endless) the rest is.
  std::string line;  // the line being read, without its line feed
  bool first = true;
  bool stop = false;
  char buf[16384];
  while (!stop) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A read that fails part way keeps only the lines that arrived whole before it.
      if (n < 0) line.clear();
      break;
    }
    // Bytes past the bound are not looked at; the line they would have finished is dropped.
    std::string_view chunk(buf, std::min(static_cast<size_t>(n), kMaxEnvFile - total));
    total += chunk.size();
    if (chunk.size() < static_cast<size_t>(n)) stop = cut = true;
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const size_t len = nl == std::string_view::npos ? chunk.size() : nl;
      if (line.size() + len + 1 > kMaxLine) {
        stop = true;
        line.clear();
        break;
      }
      line.append(chunk.substr(0, len));
      if (nl == std::string_view::npos) break;
      StoreLine(line, first, &values);
      first = false;
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  close(fd);
  if (!line.empty() && !cut) StoreLine(line, first, &values);
  return values;
}

Getenv GetenvWithFile(const std::string& path, bool found) {
  auto file = std::make_shared<const std::map<std::string, std::string>>(
      found ? ReadEnvFile(path) : std::map<std::string, std::string>{});
  return [file](std::string_view name) -> std::string {
    std::string v = ProcessEnv(name);
    if (!v.empty()) return v;
    auto it = file->find(std::string(name));
    return it != file->end() ? it->second : std::string();
  };
}

Getenv DaemonGetenv() {
  EnvFileLocation loc = EnvFile();
  return GetenvWithFile(loc.path, loc.found);
}

base::Result<DaemonEnv> LoadDaemonEnv(const Getenv& getenv) {
  using base::text::TrimSpace;
  DaemonEnv env;
  const std::string server_var = EnvVar("SERVER_URL");
  const std::string stun_var = EnvVar("STUN_URL");
  env.server_url = std::string(TrimSpace(getenv(server_var)));
  env.stun_url = std::string(TrimSpace(getenv(stun_var)));

  const std::string exclude = getenv(EnvVar("ICE_EXCLUDE_INTERFACES"));
  for (size_t start = 0; start <= exclude.size();) {
    size_t comma = exclude.find(',', start);
    if (comma == std::string::npos) comma = exclude.size();
    std::string_view piece = TrimSpace(std::string_view(exclude).substr(start, comma - start));
    if (!piece.empty()) env.exclude_interfaces.emplace_back(piece);
    start = comma + 1;
  }

  env.ask_peer_to_dial = ParseBoolTrue(TrimSpace(getenv(EnvVar("ASK_PEER_TO_DIAL"))));
  env.renominate = ParseBoolTrue(TrimSpace(getenv(EnvVar("ICE_RENOMINATION"))));

  const std::string narrow = base::text::ToLower(TrimSpace(getenv(EnvVar("ICE_NARROW"))));
  env.narrow_ice = !(narrow == "0" || narrow == "no" || narrow == "off" || narrow == "false");

  const std::string relay = base::text::ToLower(TrimSpace(getenv(EnvVar("RELAY_WAIT"))));
  if (relay == "none" || relay == "off") {
    env.relay_wait = base::Duration(-1);
  } else if (!relay.empty()) {
    auto d = base::ParseDuration(relay);
    if (d && d->count() > 0) env.relay_wait = *d;
  }

  const std::string max_text(TrimSpace(getenv(EnvVar("ICE_MAX_BINDING_REQUESTS"))));
  std::string_view digits = max_text;
  // from_chars takes a leading '-' but not '+'; an integer may carry either.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (!digits.empty() && (max_text.front() != '+' || digits.front() != '-')) {
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && ptr == digits.data() + digits.size() && n >= 1 && n <= 1000) {
      env.max_binding_requests = static_cast<uint16_t>(n);
    }
  }

  if (env.server_url.empty()) return base::Fail(base::Errorf("%s is required", server_var));
  if (env.stun_url.empty()) return base::Fail(base::Errorf("%s is required", stun_var));
  if (base::Error err = ValidateSecureURL(env.server_url)) {
    return base::Fail(base::Errorf("%s: %w", server_var, err));
  }
  if (base::Error err = ValidateSTUNURL(env.stun_url)) {
    return base::Fail(base::Errorf("%s: %w", stun_var, err));
  }
  return env;
}

}  // namespace vantrel::config
