// The clipboard relay: text copied on this machine goes to every viewer that watches at that
// moment, and a viewer's text goes onto this machine's clipboard; a viewer's text that could not
// be written is held until the ordinary desktop has the input again.
#include <vector>

#include "base/format.h"
#include "internal/rdhost/methods.h"

namespace vantrel::rdhost {

ClipStart WatcherClip(std::string display) {
  return [display](cliptext::Watcher::OnChange on_change) -> base::Result<ClipWrite> {
    auto w = cliptext::Watcher::Start(std::move(on_change), display);
    if (!w) return base::Fail(w.error());
    return ClipWrite([w = *w](std::string_view text) { return w->Write(text); });
  };
}

void Methods::StartClip(const ClipStart& start, rddesk::Desk& desk) {
  std::weak_ptr<Methods> weak = weak_from_this();
  base::Result<ClipWrite> write = start([weak](const std::string& text) {
    if (auto self = weak.lock()) self->ClipChanged(text);
  });
  if (!write) {
    host().Logf("clip: could not watch the clipboard - %v", write.error());
    return;
  }
  {
    std::lock_guard lk(clip_mu_);
    clip_ = std::move(*write);
  }
  desk.SetOnChange([weak](const std::string& desktop) {
    if (auto self = weak.lock()) self->ClipDeskChanged(desktop);
  });
  host().Logf("clip: watching the clipboard");
}

void Methods::ClipChanged(const std::string& text) {
  if (text.size() > cliptext::MaxBytes) {
    host().Logf("clip: local copy of %d bytes is over the %d cap - not sent", text.size(),
                cliptext::MaxBytes);
    return;
  }
  const std::vector<sessrpc::PushFunc> to = Watching();
  if (!to.empty()) {
    const sessrpc::Value msg{base::json::OrderedJson::object({{"text", text}})};
    for (const sessrpc::PushFunc& push : to) push("rd.clip", msg);
  }
  host().Logf("clip: local copy (%d bytes) -> %d viewer(s)", text.size(), to.size());
}

base::Error Methods::Clip(const std::vector<std::string>& params) {
  if (params.empty()) return base::NewError("rd.clip: bad params");
  base::Result<cliptext::Msg> m = cliptext::ParseMsg(params[0]);
  if (!m) return base::NewError("rd.clip: bad params");
  ClipWrite write;
  {
    std::lock_guard lk(clip_mu_);
    write = clip_;
  }
  if (!write) return base::NewError("rd.clip: no clipboard here");
  if (m->Text.size() > cliptext::MaxBytes) return base::NewError("rd.clip: over the cap");
  base::Error err;
  bool held = false;
  // A write that fails because the lock screen has the input is held for the desktop's return.
  // Should the desktop come back while the write is failing, that return's notice has already
  // looked for held text and found none: the write is tried again rather than held for the next
  // return, which may be a long time away.
  for (int tries = 0;; ++tries) {
    uint64_t returns;
    {
      std::lock_guard lk(held_mu_);
      returns = desk_returns_;
    }
    err = write(m->Text);
    std::lock_guard lk(held_mu_);
    if (!err) {
      held_.reset();
      break;
    }
    if (desk_returns_ == returns || tries == 2) {
      held_ = m->Text;
      held = true;
      break;
    }
  }
  host().Logf("clip: from the viewer (%d bytes) err=%v held=%v", m->Text.size(), err, held);
  return err;
}

void Methods::ClipDeskChanged(const std::string& desktop) {
  if (desktop != rddesk::kDefaultDesktop) return;
  ClipWrite write;
  {
    std::lock_guard lk(clip_mu_);
    write = clip_;
  }
  if (!write) return;
  std::optional<std::string> text;
  {
    std::lock_guard lk(held_mu_);
    ++desk_returns_;
    text = std::exchange(held_, std::nullopt);
  }
  if (!text) return;
  base::Error err = write(*text);
  host().Logf("clip: wrote the held text (%d bytes) as the desktop came back err=%v",
              text->size(), err);
}

}  // namespace vantrel::rdhost
