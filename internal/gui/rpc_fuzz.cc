// What a page posts and what a method or a device answers, as the bridge takes them: whatever
// the bytes, a request decodes or not without harm (and its method is the one methodOf names),
// its params read as a string, a bool or an integer or give an error, and every script built
// for the page from an answer or a push holds no NUL, no raw line or paragraph separator and,
// for answers and pushes, no raw angle bracket. The log's copy of a message never shows the
// params of a method that carries a password, pins.json's check takes any text, an ink order
// converts to a sound screen rectangle or an error, and a far name is taken only when it can
// name an entry of a folder here.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/gui/accounts.h"
#include "internal/gui/files.h"
#include "internal/gui/ink.h"
#include "internal/gui/rpc.h"

namespace gui = vantrel::gui;

namespace {

// No byte that would end or break the script's string literals or the page's markup.
void CheckScript(std::string_view script, bool brackets) {
  if (script.find('\0') != std::string_view::npos) std::abort();
  if (script.find("\xe2\x80\xa8") != std::string_view::npos ||
      script.find("\xe2\x80\xa9") != std::string_view::npos) {
    std::abort();
  }
  if (brackets && (script.find('<') != std::string_view::npos ||
                   script.find('>') != std::string_view::npos)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto req = gui::decodeRequest(text);
  if (req) {
    if (gui::methodOf(text) != req->Method) std::abort();
    for (const std::string& raw : req->Params) {
      (void)gui::stringParam(raw);
      (void)gui::boolParam(raw);
      (void)gui::intParam(raw);
    }
  } else if (!gui::methodOf(text).empty()) {
    std::abort();
  }

  // The same bytes as a method's answer and as a push's payload.
  CheckScript(gui::answerScript(7, gui::rpcAnswer(std::string(text))), true);
  CheckScript(gui::eventJS("sess", text), true);
  CheckScript(gui::eventJS("sess", text, "dev"), true);

  // The log's copy: no param of a method that carries a password is quoted (a param whose
  // bytes appear elsewhere in the message too is not looked for).
  const std::string logged = gui::redactForLog(text);
  if (req && (req->Method == "daemon.login" || req->Method == "daemon.addAccount" ||
              req->Method == "daemon.changePassword")) {
    for (const std::string& p : req->Params) {
      if (p.size() < 8) continue;
      const size_t first = text.find(p);
      if (first == std::string_view::npos || text.find(p, first + 1) != std::string_view::npos) continue;
      if (logged.find(p) != std::string::npos) std::abort();
    }
  }

  // An ink order from a page: converted against a window, it is a rectangle of screen pixels
  // that goes right and down from its corner, or an error.
  if (auto order = gui::decodeInkOrder(text)) {
    const gui::clientArea win{std::pair{-1920, -200}, std::pair{1500, 900}};
    const gui::cssPlace p = gui::cssToScreen(&win, *order);
    if (p.err.empty() && (p.rect.width() < 0 || p.rect.height() < 0)) std::abort();
  }

  // A name from a far device is taken only when it can name an entry of a folder here.
  if (gui::safeFarName(text) &&
      (text.empty() || text == "." || text == ".." || text.find('/') != std::string_view::npos ||
       text.find('\0') != std::string_view::npos)) {
    std::abort();
  }

  (void)gui::isJSONObject(text);
  (void)gui::unseal(text, "0123456789abcdef0123456789abcdef");
  return 0;
}
