// "sess.history": the commands the user typed before, read anew from bash's history file.
#include "internal/sesshost/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <unordered_set>

#include "base/file.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "internal/gui/sess/log.h"
#include "internal/sesshost/conn.h"
#include "internal/sesshost/home.h"

namespace vantrel::sesshost {

base::Result<std::string> HistoryFile() {
  if (const char* f = std::getenv("HISTFILE"); f != nullptr && f[0] != '\0') return std::string(f);
  base::Result<std::string> home = HomeDir();
  if (!home) return base::Fail(home.error());
  return base::filepath::Join({*home, ".bash_history"});
}

std::vector<std::string> ParseHistory(std::string_view text) {
  std::string all(text);
  std::string unified;
  unified.reserve(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\r' && i + 1 < all.size() && all[i + 1] == '\n') continue;
    unified += all[i];
  }
  std::vector<std::string_view> lines;
  std::string_view rest = unified;
  for (;;) {
    const size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::vector<std::string_view> kept;
  bool skip_next = false;
  for (std::string_view line : lines) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    const bool continues = !line.empty() && (line.back() == '\\' || line.back() == '`');
    if (continues || skip_next) {
      skip_next = continues;
      continue;
    }
    if (line.size() >= 2 && line[0] == '#' &&
        line.find_first_not_of("0123456789", 1) == std::string_view::npos) {
      continue;
    }
    line = base::text::TrimSpace(line);
    if (!line.empty() && line.size() <= kHistoryLong) kept.push_back(line);
  }
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (auto it = kept.rbegin(); it != kept.rend() && out.size() < kHistoryMax; ++it) {
    if (seen.insert(*it).second) out.emplace_back(*it);
  }
  return out;
}

base::Result<std::vector<std::string>> ReadHistory(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::NewPathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::NewPathError("stat", path, errno));
  const off_t size = st.st_size;
  const bool cut = static_cast<size_t>(size) > kHistoryTail;
  const off_t from = cut ? size - static_cast<off_t>(kHistoryTail) : 0;
  std::string text;
  char buf[65536];
  for (off_t at = from;;) {
    const ssize_t n = ::pread(fd.get(), buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::NewPathError("read", path, errno));
    if (n == 0 || (cut && text.size() >= kHistoryTail)) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  if (cut) {
    if (text.size() > kHistoryTail) text.resize(kHistoryTail);
    const size_t nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  return ParseHistory(text);
}

base::Result<sessrpc::Value> Conn::History(const Params&) {
  base::Result<std::string> path = HistoryFile();
  if (!path) return base::Fail(path.error());
  base::Result<std::vector<std::string>> got = ReadHistory(*path);
  if (!got) {
    const auto* pe = base::As<base::PathError>(got.error());
    if (pe != nullptr && pe->code == ENOENT) {
      got = std::vector<std::string>{};
    } else {
      return base::Fail(got.error());
    }
  } else {
    sess::internal::Log("sess.history: %s → %d line(s)", *path, got->size());
  }
  base::json::Writer w;
  w.BeginArray();
  for (const std::string& line : *got) w.String(line);
  w.EndArray();
  base::Result<std::string> text = w.Finish();
  if (!text) return base::Fail(text.error());
  return sessrpc::Value{sessrpc::RawJSON{std::move(*text)}};
}

}  // namespace vantrel::sesshost
