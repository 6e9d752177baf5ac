// The time to list a folder of 100,000 entries (details of each, sorted, volume facts), and to
// write that listing as JSON, next to `ls -l` on the same folder in the same run. Each figure is
// the best of a few runs, after one run that warms the kernel's caches.
//
//   localfs_bench [ENTRIES] [FOLDER-TO-MAKE-IT-IN]
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "base/proc/proc.h"
#include "bench/localfs/listing_bench.h"
#include "internal/localfs/localfs.h"
#include "internal/localfs/machine.h"

namespace localfs = vantrel::localfs;
namespace base = vantrel::base;

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 100000;
  std::string under = argc > 2 ? argv[2] : "/tmp";
  std::string dir = under + "/localfs-bench-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  int rc = 0;
  if (!vantrel::bench::FillFolder(dir, entries)) {
    std::perror("making the folder's entries");
    rc = 1;
  } else {
    size_t listed = 0;
    const double list_ms = vantrel::bench::BestMs([&] {
      base::Result<localfs::Listing> l = localfs::List(dir, "");
      if (!l) std::fprintf(stderr, "List: %s\n", l.error().Message().c_str());
      listed = l ? l->entries.size() : 0;
      return l.has_value();
    });
    size_t json_bytes = 0;
    const double json_ms = vantrel::bench::BestMs([&] {
      base::Result<localfs::Listing> l = localfs::List(dir, "");
      json_bytes = l ? localfs::ToJson(*l).size() : 0;
      return l.has_value();
    });
    base::proc::Options ls;
    ls.argv = {"ls", "-l", "--all", dir};
    ls.env = {"LC_ALL=C", "PATH=/usr/bin:/bin"};
    ls.stdout_cap = 64 << 20;
    const double ls_ms =
        vantrel::bench::BestMs([&] { return base::proc::Run(base::Background(), ls).Ok(); });
    std::printf("folder of %d entries on %s (%zu listed, JSON %zu bytes)\n", entries, under.c_str(),
                listed, json_bytes);
    std::printf("  localfs::List            %9.1f ms\n", list_ms);
    std::printf("  localfs::List + ToJson   %9.1f ms\n", json_ms);
    std::printf("  ls -l --all (reference)  %9.1f ms\n", ls_ms);
  }
  if (base::Error err = localfs::detail::RemoveAll(dir)) {
    std::fprintf(stderr, "cleaning up: %s\n", err.Message().c_str());
    rc = 1;
  }
  return rc;
}
