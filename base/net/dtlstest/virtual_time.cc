// OpenSSL's DTLS timer reads the time of day through gettimeofday. This definition, linked into a
// test program ahead of the C library's, gives it the time the running DTLS core call was given
// (the test's virtual clock) and the real time everywhere else.
#include <sys/time.h>
#include <time.h>

#include <chrono>

#include "base/net/dtls_core.h"

extern "C" {

// Referenced by the link options so that the linker keeps this file.
int vantrel_dtls_core_time_anchor = 0;

int gettimeofday(struct timeval* __restrict tv, void* __restrict) noexcept {
  if (auto now = vantrel::base::net::internal::DTLSCoreTime()) {
    auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(now->time_since_epoch()).count();
    tv->tv_sec = static_cast<time_t>(us / 1'000'000);
    tv->tv_usec = static_cast<suseconds_t>(us % 1'000'000);
    return 0;
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
  return 0;
}

}  // extern "C"
