#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

// A task thread that hashed with OpenSSL and ends while the process exits must still release its
// per-thread state; under the leak checker a leak fails the exit.
TEST(OpenSslExitDeathTest, ThreadEndingDuringExitReleasesItsState) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static std::atomic<bool> exiting{false};
        static std::thread* worker = nullptr;
        // Registered before the thread first touches OpenSSL, so it runs after any exit handler
        // OpenSSL registers then, and before the leak check: the thread ends in between.
        std::atexit([] {
          exiting = true;
          worker->join();
        });
        std::atomic<bool> hashed{false};
        worker = new std::thread([&hashed] {
          unsigned char digest[SHA_DIGEST_LENGTH];
          SHA1(reinterpret_cast<const unsigned char*>("key"), 3, digest);
          hashed = true;
          while (!exiting) std::this_thread::yield();
        });
        while (!hashed) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
