// Admission over random admission word lists and asks: it never crashes, a folder scope parses
// back as sorted roots drawn from the caller's words, and a folder named read-write is never
// read-only in it.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/daemon/app/admission.h"

namespace {

using namespace vantrel;

// Splits the input into lines: the first is the ask, the next the caller's words up to an empty
// line, the rest this device's words (none when absent).
struct Input {
  proxy::Ask ask;
  std::optional<std::vector<std::string>> self, caller;
};

Input Parse(std::string_view data) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at <= data.size()) {
    size_t nl = data.find('\n', at);
    if (nl == std::string_view::npos) nl = data.size();
    lines.emplace_back(data.substr(at, nl - at));
    at = nl + 1;
  }
  Input in;
  const std::string& first = lines[0];
  // "door NAME" or "HOST PORT".
  if (first.starts_with("door ")) {
    in.ask.door = first.substr(5);
  } else {
    size_t sp = first.rfind(' ');
    in.ask.target.host = first.substr(0, sp == std::string::npos ? first.size() : sp);
    if (sp != std::string::npos) in.ask.target.port = std::atoi(first.c_str() + sp + 1) & 0xffff;
  }
  size_t i = 1;
  if (i < lines.size()) {
    in.caller.emplace();
    for (; i < lines.size() && !lines[i].empty(); ++i) in.caller->push_back(lines[i]);
    ++i;
  }
  if (i < lines.size()) {
    in.self.emplace();
    for (; i < lines.size(); ++i) in.self->push_back(lines[i]);
  }
  return in;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in = Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<client::Device> dir(2);
  dir[0].device_id = "me";
  dir[0].admits = in.self;
  dir[1].device_id = "c";
  dir[1].admits = in.caller;
  proxy::Admission got = app::admitsIn(dir, "me", "c", in.ask);
  if (!got.admitted) {
    if (!got.scope.empty()) abort();
    return 0;
  }
  if (got.scope.empty()) return 0;
  if (got.scope == "guest") {
    if (in.ask.door != "sess") abort();
    return 0;
  }
  // A folder scope: only for the door "files", from the caller's folder words; the door's dial
  // ends it with the preamble's one line feed, so it holds none of its own.
  if (in.ask.door != "files" || !in.caller || got.scope.find('\n') != std::string::npos) abort();
  std::map<std::string, bool> rw;  // folder -> named read-write at least once
  for (const std::string& w : *in.caller) {
    if (w.starts_with("files:") && w.size() > 6) rw[w.substr(6)] = true;
    if (w.starts_with("files-ro:") && w.size() > 9) rw.emplace(w.substr(9), false);
  }
  // Folders that are not UTF-8 text are written with replacement characters; only valid ones
  // can be matched back.
  for (const auto& [path, unused] : rw) {
    try {
      (void)nlohmann::json(path).dump();
    } catch (const nlohmann::json::exception&) {
      return 0;
    }
  }
  nlohmann::json doc = nlohmann::json::parse(got.scope, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc["roots"].is_array()) abort();
  std::string last;
  bool first = true;
  for (const auto& root : doc["roots"]) {
    const std::string path = root.at("path").get<std::string>();
    const bool ro = root.value("ro", false);
    auto it = rw.find(path);
    if (it == rw.end()) abort();            // a folder nobody named
    if (it->second == ro) abort();          // read-write must win; read-only must stay so
    if (!first && !(last < path)) abort();  // sorted, each folder once
    last = path;
    first = false;
  }
  if (doc["roots"].size() != rw.size()) abort();
  return 0;
}
