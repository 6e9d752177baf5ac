// The page frame of the terminal UIs: a titled box centred on the screen or in a rectangle, with
// text rows, styled segment rows and rules, an optional description under a rule, and the strip
// and function-key bar on the last rows of the screen. The key bar drops keys by rank until it
// fits.
#pragma once

#include <string>
#include <vector>

#include "internal/tui/styles.h"
#include "term/display/screen.h"

namespace vantrel::tui {

// A run of text in one style.
struct Seg {
  std::string Text;
  display::Style Style;
};

// One entry of the key bar.
struct Key {
  std::string Key;    // the key's name, such as "F5"
  std::string Label;  // what it does
  bool Off = false;   // the key does nothing now: drawn in KeyOff
  int Drop = 0;       // 0: never dropped; 1, 2, ...: dropped in that order when the bar is full
};

// A rectangle of the screen; a W of 0 or less means the whole screen.
struct Area {
  int X = 0;
  int Y = 0;
  int W = 0;
  int H = 0;
};

// The smallest inner width of a frame unless it says otherwise.
inline constexpr int MinInner = 56;

// A page, filled afresh for every drawing; Draw reads it and changes nothing.
struct Frame {
  std::string Title;              // written into the top border
  std::vector<tui::Key> Keys;     // the key bar
  std::string Strip;              // a one-line message above the key bar; empty for none
  std::string Desc;               // the description at the bottom of the box, under a rule
  std::vector<std::string> Descs; // every description the page may show, to keep the size steady
  bool Over = false;              // drawn over the screen: no clearing, no strip, no key bar
  bool Wrap = false;              // wrap the description and keep the height of the longest
  tui::Area Area;                 // the rectangle the box is centred in
  int Min = 0;                    // the smallest inner width; 0 or less means MinInner

  // A text row in the Text style of the styles given to Draw.
  void Line(std::string text);
  // A text row in the given style.
  void Styled(std::string text, const display::Style& style);
  // A row of styled segments.
  void Segs(std::vector<Seg> segs);
  // A horizontal rule across the box.
  void Rule();

  // The inner width the rows need: Min (or MinInner), raised to each row's width plus 2.
  int Inner() const;
  // Draws the whole page.
  void Draw(display::Screen& screen, const Styles& st) const;

  enum ItemKind { itemText = 0, itemSegs = 1, itemRule = 2 };
  struct Item {
    ItemKind kind = itemText;
    std::string text;
    display::Style style;
    bool plain = false;
    std::vector<Seg> segs;
  };

 private:
  std::vector<Item> RowsToDraw(int screen_width, const Styles& st) const;
  static int InnerOf(int min, const std::vector<Item>& items);

  std::vector<Item> items_;
};

// The key bar on the screen's last row, across its full width.
void Keybar(display::Screen& screen, const Styles& st, const std::vector<Key>& keys);
// The key bar in wd cells from column x0 of row y. While it does not fit, the keys of Drop 1 go,
// then those of Drop 2, and so on; the cells that remain share the width. Nothing is drawn when
// keys is empty or wd is 0 or less.
void KeybarAt(display::Screen& screen, const Styles& st, const std::vector<Key>& keys, int x0,
              int y, int wd);

}  // namespace vantrel::tui
