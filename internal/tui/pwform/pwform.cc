#include "internal/tui/pwform/pwform.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "internal/daemon/ipc/errors.h"
#include "internal/daemon/ipc/server.h"
#include "internal/tui/text.h"
#include "term/ansi/style.h"

namespace vantrel::pwform {

namespace {

// The bullets stand in for at most this many columns; the field's first column is a blank.
constexpr int kShown = fieldWidth - 1;

// The typed fields in stop order.
std::array<std::string*, 3> fields(Form& f) { return {&f.Current, &f.New, &f.Again}; }

// Removes the last character; the bytes it took are overwritten first, as every buffer that
// held a password is.
void dropLast(std::string& s) {
  size_t n = base::text::DecodeLastRune(s).size;
  std::fill(s.end() - static_cast<std::ptrdiff_t>(n), s.end(), '\0');
  s.resize(s.size() - n);
}

void dropFirst(std::string& s) { s.erase(0, base::text::DecodeRune(s).size); }

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

Action Form::Key(const display::KeyEvent& ev, const T& t) {
  if (Busy) return None;
  switch (ev.key) {
    case display::kKeyBackspace:
    case display::kKeyBackspace2:
      if (At <= AtAgain) {
        std::string& field = *fields(*this)[At];
        if (!field.empty()) dropLast(field);
      }
      return None;
    case display::kKeyTab:
    case display::kKeyDown:
      At = (At + 1) % stops;
      return None;
    case display::kKeyBacktab:
    case display::kKeyUp:
      At = (At + stops - 1) % stops;
      return None;
    case display::kKeyLeft:
    case display::kKeyRight:
      if (At == AtChange || At == AtCancel) At = AtChange + AtCancel - At;
      return None;
    case display::kKeyEnter:
      switch (At) {
        case AtCurrent:
        case AtNew:
          At++;
          return None;
        case AtEndAll:
          EndAll = !EndAll;
          return None;
        case AtAgain:
        case AtChange:
          return Check(t) ? Submit : None;
        default:
          return Cancel;
      }
    case display::kKeyEscape:
      return Cancel;
    case display::kKeyRune:
      if (At <= AtAgain) {
        base::text::AppendRune(*fields(*this)[At], ev.rune);
      } else if (At == AtEndAll && ev.rune == U' ') {
        EndAll = !EndAll;
      }
      return None;
    default:
      return None;
  }
}

bool Form::Check(const T& t) {
  if (Current.empty()) {
    At = AtCurrent;
    Err.clear();
    return false;
  }
  if (base::text::RuneCount(New) < static_cast<size_t>(minRunes)) {
    Err = t("phone.password.err_short");
    ipc::Wipe(New);
    ipc::Wipe(Again);
    At = AtNew;
    return false;
  }
  if (New == Again) {
    Err.clear();
    return true;
  }
  Err = t("phone.password.err_mismatch");
  ipc::Wipe(Again);
  At = AtAgain;
  return false;
}

void Form::Refused(const base::Error& err, const T& t) {
  Busy = false;
  if (const auto* refusal = base::As<ipc::OrgRefusal>(err)) {
    switch (refusal->Status) {
      case 400:
        Err = t("phone.password.err_short");
        ipc::Wipe(New);
        ipc::Wipe(Again);
        At = AtNew;
        return;
      case 403:
        Err = t("phone.password.err_wrong");
        ipc::Wipe(Current);
        At = AtCurrent;
        return;
      case 404:
        Err = t("phone.password.err_old");
        return;
      case 409:
        Err = t("phone.password.err_none");
        return;
      default:
        Err = refusal->Text();
        return;
    }
  }
  // A plain replacement: the error's own text may hold braces that are not placeholders.
  std::string text = t("vpn.failed");
  const std::string detail = err.Message();
  constexpr std::string_view kDetail = "{detail}";
  for (size_t at = text.find(kDetail); at != std::string::npos;
       at = text.find(kDetail, at + detail.size())) {
    text.replace(at, kDetail.size(), detail);
  }
  Err = std::move(text);
}

void Form::Body(tui::Frame& f, const tui::Styles& st, const T& t) const {
  const std::array<std::string, 3> labels = {t("phone.password.current"),
                                             t("phone.password.new_label"),
                                             t("phone.password.again_label")};
  int lw = 0;
  for (const std::string& l : labels) lw = std::max(lw, tui::Width(l));
  const std::array<const std::string*, 3> typed = {&Current, &New, &Again};

  for (int j = 0; j < 3; ++j) {
    std::string value = repeat("•", base::text::RuneCount(*typed[j]));
    display::Style style = st.Field;
    if (j == At) {
      value += "▏";
      style = st.Sel;
    } else if (j == AtNew && New.empty()) {
      value = t("phone.password.floor");
      style.fg = tui::Token("--fg-dim").Color();
    }
    // The end with the caret stays in sight.
    while (tui::Width(value) > kShown) dropFirst(value);
    if (j > 0) f.Line("");
    f.Segs({{tui::Pad(labels[j], lw), st.Text}, {" " + tui::Pad(value, kShown), style}});
  }

  f.Line("");
  f.Styled((EndAll ? "[x] " : "[ ] ") + t("phone.password.end_all"),
           At == AtEndAll ? st.Sel : st.Text);
  for (const std::string& line : tui::Wrap(t("phone.password.end_hint"), lw + 30)) {
    f.Styled("    " + line, st.Dim);
  }
  f.Line("");
  if (Busy) {
    f.Styled(t("phone.password.busy"), st.Dim);
  } else if (!Err.empty()) {
    f.Styled(Err, st.Warn);
  } else {
    f.Line("");
  }
  f.Rule();

  const std::string b1 = "[ " + t("phone.password.change") + " ]";
  const std::string b2 = "[ " + t("vpn.cancel") + " ]";
  // Centres both buttons and the three blanks between them under a field row.
  const int gap = std::max(0, (lw + 31 - tui::Width(b1) - tui::Width(b2)) / 2);
  auto button = [&](int stop) {
    if (At != stop) return st.Text;
    display::Style s = st.Sel;
    s.attrs |= ansi::kBold;
    return s;
  };
  f.Segs({{std::string(static_cast<size_t>(gap), ' '), st.Text},
          {b1, button(AtChange)},
          {"   ", st.Text},
          {b2, button(AtCancel)}});
}

}  // namespace vantrel::pwform
