// The event queue of a screen, shared by its owner and the task that reads the terminal.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "term/display/screen.h"

namespace vantrel::display {

// The queue the screen's owner reads, shared with the task that reads the terminal.
struct Screen::Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Event> events;
  bool closed = false;  // finalised or hung up: no event is delivered any more

  void Push(Event ev) {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      events.push_back(std::move(ev));
    }
    cv.notify_one();
  }
  void Close() {
    {
      std::lock_guard lock(mu);
      closed = true;
      events.clear();
    }
    cv.notify_all();
  }
};

}  // namespace vantrel::display
