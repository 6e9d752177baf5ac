// The clipboard relay: a child puts text on the clipboard with OSC 52; the session keeps the
// newest text, numbered, for the windows that watch it. Reads ("?") are never answered: a
// program in a session cannot read anybody's clipboard.
#include <mutex>
#include <string>
#include <string_view>

#include "base/text.h"
#include "internal/gui/sess/log.h"
#include "internal/gui/sess/manager.h"
#include "internal/gui/sess/session.h"

namespace vantrel::sess {

void Session::WatchClip() {
  // The handler runs inside the master's writes, all made under mu_.
  em_->RegisterOscHandler(52, [this](std::string_view data) {
    OnClip(data);
    return true;
  });
}

void Session::OnClip(std::string_view payload) {
  // "52", the selections, the text: the third part keeps any further ';'.
  const size_t a = payload.find(';');
  if (a == std::string_view::npos) return;
  const size_t b = payload.find(';', a + 1);
  if (b == std::string_view::npos) return;
  const std::string_view data = payload.substr(b + 1);
  if (data.empty() || data == "?") return;

  base::Result<std::string> text = base::text::Base64Decode(data);
  base::Error err;
  if (!text) {
    err = text.error();
  } else if (text->empty() || text->size() > kClipMax || !base::text::ValidUTF8(*text)) {
    err = base::Error();
  } else {
    ++clip_n_;
    clip_ = std::move(*text);
    internal::Log("sess: clip sid=%s n=%d chars=%d", id_, clip_n_,
                  base::text::RuneCount(clip_));
    return;
  }
  internal::Log("sess: clip refused sid=%s bytes=%d err=%v", id_, data.size(), err);
}

int64_t Session::ClipNow() const {
  std::lock_guard lock(mu_);
  return clip_n_;
}

std::optional<Clip> Session::ClipAfter(int64_t seen) const {
  std::lock_guard lock(mu_);
  if (seen == clip_n_) return std::nullopt;
  return Clip{clip_n_, clip_};
}

int64_t Session::ScrollChunk() const {
  if (auto m = mgr_.lock()) return m->ScrollChunk();
  return kDefaultScrollChunk;
}

}  // namespace vantrel::sess
