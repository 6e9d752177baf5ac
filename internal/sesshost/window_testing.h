// What the tests of the session server share: a window on the session link that keeps what it
// was pushed, the rows of a frame as text, and processes found by their command line.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "base/eventually_test.h"
#include "base/format.h"
#include "base/json.h"
#include "base/sync.h"
#include "internal/sessrpc/sessrpc.h"

namespace vantrel::sesshost::testing {

using base::json::Json;

// The rows of a frame record as text, trailing blanks trimmed.
inline std::vector<std::string> Rows(const Json& f) {
  std::vector<std::string> rows;
  for (const Json& l : f.at("l")) {
    std::string row;
    for (const Json& s : l.at("s")) row += s.at("t").get<std::string>();
    while (!row.empty() && row.back() == ' ') row.pop_back();
    rows.push_back(row);
  }
  return rows;
}

inline bool Shows(const Json& f, std::string_view text) {
  for (const std::string& r : Rows(f)) {
    if (r.find(text) != std::string::npos) return true;
  }
  return false;
}

// One window: a client of the link and what it was pushed.
struct Window {
  std::unique_ptr<sessrpc::Client> c;
  Json last;  // the last push Next looked at
  std::string LastRows() const {
    std::string out;
    if (last.contains("f")) {
      for (const std::string& r : Rows(last.at("f"))) out += r + "\n";
    }
    return out;
  }

  base::Result<Json> Call(std::string_view method, std::vector<std::string> params = {}) {
    base::Result<std::string> got = c->Call(method, params);
    if (!got) return base::Fail(got.error());
    return Json::parse(got->empty() ? "null" : *got);
  }
  std::string Err(std::string_view method, std::vector<std::string> params = {}) {
    base::Result<std::string> got = c->Call(method, params);
    return got ? "<no error: " + *got + ">" : got.error().Message();
  }
  // The first push named `name` whose payload satisfies pred; nullopt after `wait`.
  template <typename F>
  std::optional<Json> Next(std::string_view name, F pred,
                           base::Duration wait = base::testwait::kPatience) {
    return NextOf([&](std::string_view n, const Json& j) { return n == name && pred(j); }, wait,
                  name);
  }
  // The first push, of any name, for which pred(name, payload) holds: for pushes whose order
  // between them is not fixed. Pushes of other names than `keep` do not become `last`.
  template <typename F>
  std::optional<Json> NextOf(F pred, base::Duration wait = base::testwait::kPatience,
                             std::string_view keep = "sess") {
    const base::Time until = base::RealClock().Now() + wait;
    for (;;) {
      std::optional<sessrpc::Push> p;
      const base::Duration left = until - base::RealClock().Now();
      if (left <= base::Duration::zero()) return std::nullopt;
      if (base::Select({base::OnRecv(c->Pushes(), p), base::OnTimeout(left)}) != 0) {
        return std::nullopt;
      }
      if (!p) return std::nullopt;
      Json j = Json::parse(p->payload);
      if (p->name == keep) last = j;
      if (pred(p->name, j)) return j;
    }
  }
  std::optional<Json> Next(std::string_view name, base::Duration wait = base::testwait::kPatience) {
    return Next(
        name, [](const Json&) { return true; }, wait);
  }
};

// The text of a file under /proc; empty when it cannot be read (a process that ends between the
// open and the read fails the read with ESRCH).
inline std::string ProcText(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  return text ? *text : std::string();
}

// Processes whose command line, arguments joined by blanks, is `cmdline`.
inline std::vector<int> Pids(std::string_view cmdline) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string text = ProcText(e.path() / "cmdline");
    std::replace(text.begin(), text.end(), '\0', ' ');
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (text == cmdline) out.push_back(std::stoi(name));
  }
  return out;
}

// The start time of a process (clock ticks after boot), which a new process under the same pid
// would not share.
inline std::string StartTime(int pid) {
  const std::string stat = ProcText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  // Field 22 of the line; the state is field 3.
  for (int i = 3; i <= 22 && rest >> field; ++i) {
  }
  return field;
}

inline std::string Watch1(std::string_view sid, int cols, int rows) {
  return base::Sprintf(R"([{"sid":%q,"cols":%d,"rows":%d}])", sid, cols, rows);
}

}  // namespace vantrel::sesshost::testing
