// Every sentence about organisations that the terminal UIs show, worded alike in both: names and
// labels of organisations, roles, the one-line status, the questions and notes of a move, a join
// and an answer to a join request, join links, failed organisation calls, ages and tag hints.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "internal/daemon/client/client.h"
#include "internal/daemon/i18n/i18n.h"
#include "internal/daemon/screen/model.h"

namespace vantrel::orgwords {

// A question and the note shown under it.
struct Question {
  std::string Q;
  std::string Note;
};

// The wording in one language over the organisation block of the status model in hand. O is
// absent while signed out or when the model has none; a W is built afresh at each use, so it
// never outlives the snapshot O points into.
struct W {
  i18n::Lang Lang;
  const screen::Orgs* O = nullptr;

  // The catalogue text of key, with the catalogue's fallbacks.
  std::string t(std::string_view key) const;
  // The same with placeholders filled; an empty value shows as "?" unless marked optional.
  std::string tx(std::string_view key, const i18n::Values& values) const;

  // The name, or "My organisation" for an unnamed one.
  std::string Name(std::string_view name) const;
  // The display name of the pending join to the organisation with that id.
  std::string PendingName(std::string_view account_id) const;
  std::optional<screen::Seat> Seat(std::string_view account_id) const;
  // The seat of the organisation this device works in.
  std::optional<screen::Seat> Current() const;
  // The seat's tag when another seat has the same display name, else empty.
  std::string Twin(const screen::Seat& s) const;
  // The display name, and the tag when it is needed to tell the seat from another.
  std::string Label(const screen::Seat& s) const;
  std::string Role(std::string_view role) const;
  std::string Requests(int64_t n) const;
  // The current organisation (when there is a choice) and the waiting requests, or empty.
  std::string Line() const;
  // The organisation list is worth showing: more than one seat or pending join.
  bool Listed() const;
  // The person is an admin of the organisation in use.
  bool Admin() const;

  // Moving this device to the seat's organisation: the other devices with a tag are cut off.
  Question Move(const std::vector<screen::Device>& devices, const screen::Seat& s) const;
  Question Join(const client::JoinTarget& target) const;
  Question Answer(const client::JoinRequest& r) const;
  std::string LinkNote(const client::JoinLink& l) const;
  std::string LinkRow(const client::JoinLink& l) const;

  // The words for a failed organisation call; what names the call ("join", "move", "tag",
  // "mytag", "name" or another word).
  std::string Err(std::string_view what, const base::Error& err) const;
  // How long before now t was: just now, minutes, hours or days, truncated.
  std::string Ago(base::Time now, base::Time t) const;
  std::string TagHint(const std::vector<screen::Device>& devices, std::string_view tag) const;
  std::string MyTagHint(const std::vector<screen::Device>& devices) const;
};

// A point in time as the UIs print it: "MM/DD HH:MM" in the local zone.
std::string When(base::Time t);
// The name of the first device marked as this one; empty when none is.
std::string SelfName(const std::vector<screen::Device>& devices);
// A shared machine's name as others see it under tag: the first device carrying the tag, else
// "host." and the tag.
std::string SharedExample(const std::vector<screen::Device>& devices, std::string_view tag);

}  // namespace vantrel::orgwords
