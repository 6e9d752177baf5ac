#include "internal/gui/query.h"

#include "base/http/header.h"

namespace vantrel::gui {

namespace {

VANTREL_SENTINEL(errSemicolon, "invalid semicolon separator in query");

std::string_view dropQuestion(std::string_view q) {
  if (q.starts_with('?')) q.remove_prefix(1);
  return q;
}

}  // namespace

base::Result<QueryValues> ParseQuery(std::string_view query) {
  query = dropQuestion(query);
  QueryValues out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) return base::Fail(errSemicolon);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    base::Result<std::string> k = base::http::QueryUnescape(key);
    if (!k) return base::Fail(k.error());
    base::Result<std::string> v = base::http::QueryUnescape(value);
    if (!v) return base::Fail(v.error());
    out[*k].push_back(std::move(*v));
  }
  return out;
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    const std::string k = base::http::QueryEscape(key);
    for (const std::string& v : list) {
      if (!out.empty()) out.push_back('&');
      out += k;
      out.push_back('=');
      out += base::http::QueryEscape(v);
    }
  }
  return out;
}

std::string WithProduct(std::string_view query, std::string_view letter) {
  base::Result<QueryValues> parsed = ParseQuery(query);
  QueryValues values = parsed ? std::move(*parsed) : QueryValues{};
  values["prod"] = {std::string(letter)};
  return "?" + EncodeQuery(values);
}

std::string TitleFor(std::string_view letter) {
  if (letter == "f") return "Vantrel for File Manager";
  if (letter == "v") return "Vantrel for VPN";
  return "Vantrel for Claude";
}

std::optional<std::string> QueryFirst(std::string_view query, std::string_view key) {
  base::Result<QueryValues> parsed = ParseQuery(query);
  if (!parsed) return std::nullopt;
  auto it = parsed->find(std::string(key));
  if (it == parsed->end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

bool diagOnly(std::string_view query) {
  std::optional<std::string> d = QueryFirst(query, "diag");
  return d && !d->empty();
}

std::optional<std::string> filesDevice(std::string_view query) {
  std::optional<std::string> d = QueryFirst(query, "dev");
  if (!d || d->empty()) return std::nullopt;
  return d;
}

}  // namespace vantrel::gui
