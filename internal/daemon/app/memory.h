// The process's memory as this build's allocator (glibc malloc) and the kernel report it, and
// the giving back of free memory to the system.
#pragma once

#include <cstdint>

namespace vantrel::app {

// The figures a garbage-collected runtime would report, mapped onto malloc and the kernel:
// heap_inuse is what malloc has handed out (mallinfo2's uordblks plus hblkhd), heap_idle the free
// bytes malloc keeps in its arenas (fordblks), heap_released the anonymous memory that this
// process's releases gave back to the system so far (RssAnon of /proc/self/status measured
// around each release), sys the resident set (VmRSS), and num_gc the number of releases made.
// malloc has no soft memory limit and no collector to tune: those figures are -1.
struct MemFigures {
  int64_t heap_inuse = 0;
  int64_t heap_idle = 0;
  int64_t heap_released = 0;
  int64_t sys = 0;
  int64_t num_gc = 0;
};
inline constexpr int64_t kNoFigure = -1;

MemFigures readMemory();
// malloc_trim(0), counted and measured for the figures above.
void releaseMemory();

}  // namespace vantrel::app
