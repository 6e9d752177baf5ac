// What the fuzz targets check of every relayed envelope: it fits what a device reads, it is a
// JSON object stamped with its sender and the relay time, and it carries the payload the sender
// meant (the last member named payload in any case, in document order, as the decoder takes it)
// as the same value in the same member order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "tools/controlserver/hub.h"

namespace vantrel::controlserver {

// The fault found in `relayed`, made from `sent` for `from`; nullptr when there is none.
inline const char* RelayFault(std::string_view sent, std::string_view relayed,
                              std::string_view from) {
  namespace json = base::json;
  if (relayed.size() > kMaxEnvelope) return "a relayed envelope is longer than a device reads";
  // Parsed in document order: a sorted object would put "Payload" before "payload" whatever the
  // text says.
  auto doc = json::ParseOrdered(relayed);
  if (!doc || !doc->is_object()) return "a relayed envelope is not a JSON object";
  const json::OrderedJson* stamped = json::Member(*doc, "from");
  if (stamped == nullptr || *stamped != from) return "the sender was not stamped";
  if (json::Member(*doc, "relayed_at") == nullptr) return "the relay time is missing";
  auto members = json::RawMembers(sent);
  std::optional<std::string_view> payload;
  if (members) {
    for (const auto& [name, raw] : *members) {
      if (base::text::EqualFold(name, "payload")) payload = raw;
    }
  }
  // A null payload is left out; any other goes on, its white space aside.
  if (payload && *payload != "null") {
    auto want = json::ParseOrdered(*payload);
    const json::OrderedJson* got = json::Member(*doc, "payload");
    if (!want || got == nullptr || *got != *want) return "the payload changed on the way";
  }
  return nullptr;
}

}  // namespace vantrel::controlserver
