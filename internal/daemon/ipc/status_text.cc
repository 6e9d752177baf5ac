// The text of `vantrel status`.
#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "internal/daemon/i18n/i18n.h"
#include "internal/daemon/ipc/snapshot.h"

namespace vantrel::ipc {
namespace {

std::string Say(std::string_view lang, std::string_view key, const i18n::Values& values = {}) {
  return i18n::Expand(i18n::Text(lang, key), values);
}

// A text written as it stands, placeholders and all.
std::string Plain(std::string_view lang, std::string_view key) { return i18n::Text(lang, key); }

std::string TrimTrailingSpaces(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

std::string Printable(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  while (!line.empty()) {
    const base::text::DecodedRune r = base::text::DecodeRune(line);
    const bool invalid = r.rune == base::text::kRuneError && r.size == 1;
    if (invalid || r.rune < 0x20 || (r.rune >= 0x7F && r.rune <= 0x9F)) {
      base::text::AppendRune(out, base::text::kRuneError);
    } else {
      out.append(line.substr(0, r.size));
    }
    line.remove_prefix(r.size);
  }
  return out;
}

bool wide(char32_t r) {
  static constexpr std::array<std::pair<char32_t, char32_t>, 11> kWide{{
      {0x1100, 0x115F},
      {0x2E80, 0x303E},
      {0x3041, 0x33FF},
      {0x3400, 0x4DBF},
      {0x4E00, 0x9FFF},
      {0xA000, 0xA4CF},
      {0xAC00, 0xD7A3},
      {0xF900, 0xFAFF},
      {0xFE30, 0xFE6F},
      {0xFF00, 0xFF60},
      {0xFFE0, 0xFFE6},
  }};
  for (const auto& [from, to] : kWide) {
    if (r < from) return false;
    if (r <= to) return true;
  }
  return false;
}

size_t width(std::string_view s) {
  size_t cells = 0;
  while (!s.empty()) {
    const base::text::DecodedRune r = base::text::DecodeRune(s);
    // An invalid byte decodes as U+FFFD of size 1: one cell, as U+FFFD is narrow.
    cells += wide(r.rune) ? 2 : 1;
    s.remove_prefix(r.size);
  }
  return cells;
}

std::string pad(std::string_view s, size_t cells) {
  std::string out(s);
  const size_t w = width(s);
  if (w < cells) out.append(cells - w, ' ');
  return out;
}

std::string duration(base::Duration d, std::string_view lang) {
  using std::chrono::duration_cast;
  using std::chrono::hours;
  using std::chrono::minutes;
  if (d < minutes(1)) return Plain(lang, "cli.just_now");
  if (d < hours(1)) {
    return Say(lang, "cli.minutes", {{"n", std::to_string(duration_cast<minutes>(d).count())}});
  }
  if (d < hours(24)) {
    return Say(lang, "cli.hours", {{"n", std::to_string(duration_cast<hours>(d).count())}});
  }
  return Say(lang, "cli.days", {{"n", std::to_string(duration_cast<hours>(d).count() / 24)}});
}

std::string since(std::string_view lang, base::Time now, const screen::Device& d) {
  if (d.since.IsZero()) return {};
  return duration(now.Sub(d.since), lang);
}

std::string deviceState(std::string_view lang, const screen::Device& d) {
  if (d.self) return Plain(lang, "cli.self");
  if (d.path_deadlocked) return Plain(lang, "cli.path_deadlocked");
  if (d.path_dead) return Plain(lang, "cli.path_dead");
  if (std::string s = d.Short(); !s.empty()) return s;
  if (d.online) return Plain(lang, "cli.idle");
  return Plain(lang, "status.offline");
}

std::string Render(base::Time now, const Snapshot& s) {
  const screen::Model& m = s.model;
  const std::string_view lang = s.language;
  std::string out;
  auto line = [&out](std::string_view text) {
    out += Printable(text);
    out += '\n';
  };

  if (m.auth == screen::kAuthOut) {
    line(Say(lang, "cli.logged_out", {{"cmd", "vantrel"}}));
    return out;
  }
  if (!m.email.empty()) line(Say(lang, "cli.account", {{"detail", m.email}}));
  if (!s.proxy_address.empty()) line(Say(lang, "cli.proxy", {{"detail", s.proxy_address}}));
  if (m.update) {
    line(Say(lang, "cli.update", {{"version", m.update->version}, {"current", m.update->current}}));
  }
  if (s.offers_exit) line(Plain(lang, "cli.offering"));
  if (!s.exit_device.empty()) {
    std::string_view key = s.exit_on && s.exit_lost ? "cli.exit_lost"
                           : s.exit_on              ? "cli.exit_on"
                           : s.exit_suspended       ? "cli.exit_suspended"
                                                    : "cli.exit_off";
    line(Say(lang, key, {{"device", s.exit_device}}));
  }
  if (m.auth == screen::kAuthNoCloud) line(Plain(lang, "cli.no_cloud"));
  if (m.devices.empty()) {
    line(Plain(lang, "cli.no_devices"));
    return out;
  }

  struct Row {
    std::array<std::string, 4> col;
    bool self;
  };
  std::vector<Row> rows;
  rows.reserve(m.devices.size());
  std::array<size_t, 3> widths{};
  for (const screen::Device& d : m.devices) {
    Row& r = rows.emplace_back(
        Row{{d.name, deviceState(lang, d), d.version, since(lang, now, d)}, d.self});
    for (size_t i = 0; i < widths.size(); ++i) widths[i] = std::max(widths[i], width(r.col[i]));
  }
  const std::string this_device = Plain(lang, "cli.this_device");
  for (const Row& r : rows) {
    std::string text = pad(r.col[0], widths[0]) + "  " + pad(r.col[1], widths[1]);
    if (widths[2] > 0) text += "  " + pad(r.col[2], widths[2]);
    if (!r.col[3].empty()) text += "  " + r.col[3];
    if (r.self) text += "  " + this_device;
    line(TrimTrailingSpaces(std::move(text)));
  }
  return out;
}

void Render(base::Writer& out, base::Time now, const Snapshot& s) {
  (void)out.Write(Render(now, s));
}

}  // namespace vantrel::ipc
