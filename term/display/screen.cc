#include "term/display/screen.h"

#include <termios.h>
#include <unistd.h>

#include <utility>

#include "base/clock.h"
#include "term/display/inbox.h"
#include "term/display/tty.h"

namespace vantrel::display {

Screen::Screen(int fd, bool owns_fd, ColorMode mode, int width, int height)
    : fd_(fd),
      owns_fd_(owns_fd),
      cells_(width, height, Style{}),
      renderer_(mode),
      inbox_(std::make_shared<Inbox>()) {}

std::unique_ptr<Screen> Screen::NewOnTerminal(int fd, ColorMode mode) {
  return std::unique_ptr<Screen>(new Screen(fd, false, mode, 0, 0));
}

std::unique_ptr<Screen> Screen::NewMemory(int width, int height, ColorMode mode) {
  return std::unique_ptr<Screen>(new Screen(-1, false, mode, width, height));
}

Screen::~Screen() {
  Fini();
  if (owns_fd_ && fd_ >= 0) ::close(fd_);
}

base::Error Screen::Init() {
  if (started_) return {};
  if (finished_) return base::NewError("the screen was finalised");
  if (fd_ >= 0) {
    if (base::Error err = StartTerminal()) return err;
  }
  started_ = true;
  pending_.append(tty::kStartSequence);
  cells_.Fill(default_);
  renderer_.Invalidate();
  Flush();
  return {};
}

void Screen::Fini() {
  if (finished_) return;
  finished_ = true;
  inbox_->Close();
  if (!started_) return;
  if (fd_ >= 0) {
    StopTerminal();
  } else {
    pending_.append(tty::kRestoreSequence);
  }
}

void Screen::Flush() {
  if (fd_ < 0 || pending_.empty()) return;
  tty::WriteAll(fd_, pending_);
  pending_.clear();
}

void Screen::Show() {
  if (!started_ || finished_) return;
  renderer_.Render(cells_, pending_);
  Flush();
}

void Screen::Sync() {
  renderer_.Invalidate();
  Show();
}

std::optional<Event> Screen::PollEvent() {
  std::optional<Event> ev;
  {
    std::unique_lock lock(inbox_->mu);
    inbox_->cv.wait(lock, [&] { return inbox_->closed || !inbox_->events.empty(); });
    if (inbox_->closed) return std::nullopt;
    ev = std::move(inbox_->events.front());
    inbox_->events.pop_front();
  }
  if (auto* r = std::get_if<ResizeEvent>(&*ev)) cells_.Resize(r->width, r->height, default_);
  return ev;
}

void Screen::PostEvent(Event ev) { inbox_->Push(std::move(ev)); }

void Screen::PostInterrupt(std::any data) {
  inbox_->Push(InterruptEvent{std::move(data), base::RealClock().Now()});
}

std::string Screen::TakeOutput() { return std::exchange(pending_, std::string()); }

void Screen::SetSize(int width, int height) {
  if (fd_ >= 0) return;
  inbox_->Push(ResizeEvent{width, height, base::RealClock().Now()});
}

}  // namespace vantrel::display
