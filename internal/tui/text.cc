#include "internal/tui/text.h"

#include "base/text.h"
#include "term/display/cells.h"

namespace vantrel::tui {

int Width(std::string_view s) { return display::StringWidth(s); }

std::string Pad(std::string_view s, int n) {
  std::string out(s);
  const int w = Width(s);
  if (w < n) out.append(static_cast<size_t>(n - w), ' ');
  return out;
}

std::string Cut(std::string_view s, int n) {
  int w = 0;
  size_t end = 0;
  while (end < s.size()) {
    display::Cluster c = display::FirstCluster(s.substr(end));
    if (w + c.width > n) break;
    w += c.width;
    end += c.source.size();
  }
  return std::string(s.substr(0, end));
}

namespace {

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  size_t at = 0;
  while (at < s.size()) {
    base::text::DecodedRune r = base::text::DecodeRune(s.substr(at));
    const bool space = base::text::IsSpace(r.rune);
    if (space && start != std::string_view::npos) {
      words.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
    at += r.size == 0 ? 1 : r.size;
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

}  // namespace

std::vector<std::string> Wrap(std::string_view s, int n) {
  std::vector<std::string> lines;
  std::string line;
  for (std::string_view word : Fields(s)) {
    if (!line.empty()) {
      if (Width(line) + Width(word) + 1 > n) {
        lines.push_back(std::move(line));
        line.assign(word);
      } else {
        line.push_back(' ');
        line.append(word);
      }
    } else {
      line.assign(word);
    }
    while (Width(line) > n) {
      std::string head = Cut(line, n);
      // A first cluster wider than the line cannot be cut: it takes a line of its own, so the
      // wrapping still ends.
      if (head.empty()) head.assign(display::FirstCluster(line).source);
      lines.push_back(head);
      line.erase(0, head.size());
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

}  // namespace vantrel::tui
