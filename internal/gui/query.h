// The page query of the app window: the text in the form of a URL query that every window starts
// with, the product letter it always carries, and the title that letter gives the window.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel::gui {

// A parsed query: each key with its values in the order they came. Keys are kept in byte order,
// which is the order the query is written back in.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// Parses a form-encoded query ("a=1&b=x+y"), one leading "?" dropped. Fails on a malformed
// escape or a ";" in a pair; empty pairs are skipped.
base::Result<QueryValues> ParseQuery(std::string_view query);
// Keys in byte order, each value escaped as in a URL query, pairs joined by "&"; no "?".
std::string EncodeQuery(const QueryValues& values);

// The query with `prod` set to the product letter. A query that does not parse is dropped
// whole; the result is never empty and starts with "?".
std::string WithProduct(std::string_view query, std::string_view letter);

// The window title the product letter gives: "f" the file manager, "v" the VPN edition, and
// anything else (a letter field of another length too) the full edition.
std::string TitleFor(std::string_view letter);

// The first value of key in the query, when the query parses and has the key.
std::optional<std::string> QueryFirst(std::string_view query, std::string_view key);

// Whether the query asks for the diagnostics window alone: a non-empty first `diag`.
bool diagOnly(std::string_view query);

// The device whose files a query asks for: the first `dev`, when not empty.
std::optional<std::string> filesDevice(std::string_view query);

}  // namespace vantrel::gui
