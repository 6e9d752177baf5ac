// The emulator's reply pipe: an in-memory pipe without a buffer, in which a write waits until
// readers have taken all of its bytes, so answers reach the child in the order asked.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace vantrel::vt {

class ReplyPipe final : public base::Writer {
 public:
  // Takes the bytes of the next write (or the rest of the current one), as many as fit. Waits
  // for a write; base::kEOF once the pipe is closed.
  base::Result<size_t> Read(std::span<uint8_t> p);
  // Ends the pipe: a waiting write fails with base::kErrClosedPipe, later reads end the stream.
  // Later calls do nothing.
  void Close();
  bool Closed() const;

 protected:
  // Waits until readers have taken every byte; base::kErrClosedPipe when the pipe is (or
  // becomes) closed first.
  base::Error DoWrite(std::span<const uint8_t> p) override;

 private:
  std::mutex write_mu_;  // one write at a time, each taken whole before the next; before mu_
  mutable std::mutex mu_;
  std::condition_variable cv_;
  const uint8_t* data_ = nullptr;
  size_t left_ = 0;
  bool closed_ = false;
};

}  // namespace vantrel::vt
