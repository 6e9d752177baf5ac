// Overlays: small titled boxes drawn over the page already on the screen (a question with its
// note lines and buttons, an input box, a menu, a help table); and QR codes as lines of block
// characters that a phone camera reads from the terminal.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "internal/tui/frame.h"
#include "internal/tui/styles.h"
#include "term/display/screen.h"

namespace vantrel::tui {

// The outer width and height of an overlay box on a screen wd cells wide.
std::pair<int, int> OverlaySize(int wd, const std::string& title, const std::vector<Seg>& lines,
                                const std::vector<std::string>& buttons);
// The box centred on the screen, one row above the middle (at the top when it hardly fits).
void Overlay(display::Screen& screen, const Styles& st, const std::string& title,
             const std::vector<Seg>& lines, const std::vector<std::string>& buttons, int focus);
// The box with its top-left corner at (x0, y0), its inner width as OverlaySize has it.
void OverlayAt(display::Screen& screen, const Styles& st, int x0, int y0, const std::string& title,
               const std::vector<Seg>& lines, const std::vector<std::string>& buttons, int focus);
// The box with inner width iw. Every cell of its rectangle is written, nothing outside it. The
// button whose index is focus is lit (none for an index that names no button).
void OverlayBox(display::Screen& screen, const Styles& st, int x0, int y0, int iw,
                const std::string& title, const std::vector<Seg>& lines,
                const std::vector<std::string>& buttons, int focus);

VANTREL_SENTINEL(kErrQRTooLong, "the text is too long for a QR code");

// The QR code of text at error-correction level L as lines of block characters: two module rows
// per line, one module per cell, with a light quiet zone quiet modules wide around the code.
// Fails (kErrQRTooLong or the encoder's error) without lines.
base::Result<std::vector<std::string>> QR(const std::string& text, int quiet);

}  // namespace vantrel::tui
