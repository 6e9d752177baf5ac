// The seeded driver for fuzz targets in the g++ builds, where libFuzzer is not available. It runs
// every file of the target's committed corpus, then mutates corpus entries at random (bit flips,
// inserted and erased runs, splices, dictionary tokens, awkward numbers) for a while. There is no
// coverage feedback: a mutated input is kept in the pool now and then, as a plain random fuzzer
// would. A run is reproducible from its seed.
//
// usage: TARGET [--seconds T] [--iterations N] [--seed N] [--max-len N] [--timeout S]
//               [--corpus DIR]... [--dict FILE] [FILE...]
// With FILEs it runs each once and stops (to replay a crash). When an input crashes, aborts or
// hangs past the timeout, it is written to ./fuzz-crash-TARGET and printed in hex.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
// Present only in sanitizer builds: called before a sanitizer ends the process.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)(void));

namespace {

// What the target is running now, for the crash report. Written only by the main thread between
// runs; read by the signal handler and the watchdog when the run never returns.
const std::string* g_current = nullptr;
char g_crash_path[512] = "fuzz-crash";
std::atomic<bool> g_dumped{false};
std::atomic<uint64_t> g_runs{0};

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Async-signal-safe: only write(2) and open(2).
void DumpCurrent() {
  if (g_dumped.exchange(true) || g_current == nullptr) return;
  const std::string& in = *g_current;
  int fd = open(g_crash_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    WriteAll(fd, in.data(), in.size());
    close(fd);
  }
  static const char kHead[] = "\nfuzz driver: the failing input is saved in ";
  WriteAll(2, kHead, sizeof kHead - 1);
  WriteAll(2, g_crash_path, strlen(g_crash_path));
  static const char kBytes[] = "\nfirst bytes:";
  WriteAll(2, kBytes, sizeof kBytes - 1);
  static const char kDigits[] = "0123456789abcdef";
  size_t n = std::min<size_t>(in.size(), 256);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    char hex[3] = {' ', kDigits[c >> 4], kDigits[c & 15]};
    WriteAll(2, hex, 3);
  }
  WriteAll(2, "\n", 1);
}

void OnFatalSignal(int sig) {
  DumpCurrent();
  signal(sig, SIG_DFL);
  raise(sig);
}

struct Options {
  double seconds = 0;
  uint64_t iterations = 0;
  uint64_t seed = 1;
  size_t max_len = 4096;
  int timeout = 25;
  std::vector<std::string> corpus_dirs;
  std::string dict;
  std::vector<std::string> files;
};

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  out = s.str();
  return true;
}

// Reads a dictionary in libFuzzer's format: one "token" per line, optionally name="token", with
// \\, \" and \xNN escapes; lines starting with # are comments.
std::vector<std::string> ReadDict(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    size_t open = line.find('"');
    size_t close = line.rfind('"');
    if (line.empty() || line[0] == '#' || open == std::string::npos || close <= open) continue;
    std::string token;
    for (size_t i = open + 1; i < close; ++i) {
      if (line[i] != '\\' || i + 1 >= close) {
        token += line[i];
      } else if (line[i + 1] == 'x' && i + 3 < close) {
        token += static_cast<char>(std::strtol(line.substr(i + 2, 2).c_str(), nullptr, 16));
        i += 3;
      } else {
        token += line[++i];
      }
    }
    if (!token.empty()) out.push_back(token);
  }
  return out;
}

std::vector<std::string> ReadCorpus(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());  // the same order on every machine, for the seed
  std::vector<std::string> out;
  for (const std::string& n : names) {
    struct stat st;
    std::string data;
    if (stat(n.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ReadFile(n, data)) {
      out.push_back(std::move(data));
    }
  }
  return out;
}

class Mutator {
 public:
  Mutator(uint64_t seed, size_t max_len, std::vector<std::string> dict)
      : rng_(seed), max_len_(max_len), dict_(std::move(dict)) {}

  size_t Pick(size_t n) { return n <= 1 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string Mutate(const std::vector<std::string>& pool) {
    if (pool.empty() || Pick(16) == 0) return RandomBytes();
    std::string s = pool[Pick(pool.size())];
    const size_t steps = 1 + Pick(Pick(4) == 0 ? 16 : 4);
    for (size_t i = 0; i < steps; ++i) Step(s, pool);
    if (s.size() > max_len_) s.resize(max_len_);
    return s;
  }

 private:
  std::string RandomBytes() {
    std::string s(Pick(std::min<size_t>(max_len_, 256) + 1), '\0');
    for (char& c : s) c = static_cast<char>(Pick(256));
    return s;
  }

  void Step(std::string& s, const std::vector<std::string>& pool) {
    const size_t at = Pick(s.size() + 1);
    const size_t left = s.size() - at;
    switch (Pick(11)) {
      case 0:  // flip a bit
        if (left) s[at] = static_cast<char>(s[at] ^ (1 << Pick(8)));
        break;
      case 1:  // a random byte
        if (left) s[at] = static_cast<char>(Pick(256));
        break;
      case 2: {  // insert random bytes
        std::string r(1 + Pick(8), '\0');
        for (char& c : r) c = static_cast<char>(Pick(256));
        s.insert(at, r);
        break;
      }
      case 3:  // erase a run
        if (left) s.erase(at, 1 + Pick(std::min<size_t>(left, Pick(8) == 0 ? 256 : 16)));
        break;
      case 4:  // repeat a run
        if (left) {
          std::string run = s.substr(at, 1 + Pick(std::min<size_t>(left, 64)));
          const size_t times = 1 + Pick(Pick(4) == 0 ? 64 : 3);
          for (size_t k = 0; k < times && s.size() < max_len_; ++k) s.insert(at, run);
        }
        break;
      case 5: {  // splice a run of another entry
        const std::string& other = pool[Pick(pool.size())];
        if (!other.empty()) {
          const size_t from = Pick(other.size());
          s.insert(at, other.substr(from, 1 + Pick(other.size() - from)));
        }
        break;
      }
      case 6:
      case 7:  // a dictionary token, inserted or written over
        if (!dict_.empty()) {
          const std::string& t = dict_[Pick(dict_.size())];
          if (Pick(2) == 0 || left < t.size()) {
            s.insert(at, t);
          } else {
            s.replace(at, t.size(), t);
          }
        }
        break;
      case 8: {  // an awkward number as text
        static const char* const kNumbers[] = {
            "0",          "-1",         "1",          "255",
            "256",        "65535",      "65536",      "2147483647",
            "2147483648", "-2147483649", "4294967295", "4294967296",
            "9223372036854775807", "9223372036854775808", "18446744073709551615",
            "18446744073709551616", "1e999", "-0", "0x7fffffff", "ffffffffffffffff"};
        s.insert(at, kNumbers[Pick(std::size(kNumbers))]);
        break;
      }
      case 9: {  // an awkward binary integer written over
        static const uint64_t kValues[] = {0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF,
                                           0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, ~0ULL};
        uint64_t v = kValues[Pick(std::size(kValues))];
        const size_t width = size_t{1} << Pick(4);
        for (size_t k = 0; k < width && at + k < s.size(); ++k) {
          const size_t shift = Pick(2) ? k : width - 1 - k;  // either byte order
          s[at + k] = static_cast<char>(v >> (8 * shift));
        }
        break;
      }
      default:  // cut the end off
        s.resize(at);
        break;
    }
  }

  std::mt19937_64 rng_;
  size_t max_len_;
  std::vector<std::string> dict_;
};

int Run(const std::string& input) {
  g_current = &input;
  // A copy of exactly the input's size, so that a read past its end is caught by the sanitizers.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[input.size() + (input.empty() ? 1 : 0)]);
  std::memcpy(copy.get(), input.data(), input.size());
  int rc = LLVMFuzzerTestOneInput(copy.get(), input.size());
  g_runs.fetch_add(1, std::memory_order_relaxed);
  g_current = nullptr;
  return rc;
}

int Usage(const char* prog) {
  std::fprintf(stderr,
               "usage: %s [--seconds T] [--iterations N] [--seed N] [--max-len N] [--timeout S]\n"
               "          [--corpus DIR]... [--dict FILE] [FILE...]\n",
               prog);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a.starts_with("--")) {
      v = value();
      if (v == nullptr) return Usage(argv[0]);
    }
    if (a == "--seconds") {
      o.seconds = std::strtod(v, nullptr);
    } else if (a == "--iterations") {
      o.iterations = std::strtoull(v, nullptr, 10);
    } else if (a == "--seed") {
      o.seed = std::strtoull(v, nullptr, 10);
    } else if (a == "--max-len") {
      o.max_len = std::max<size_t>(1, std::strtoull(v, nullptr, 10));
    } else if (a == "--timeout") {
      o.timeout = std::atoi(v);
    } else if (a == "--corpus") {
      o.corpus_dirs.emplace_back(v);
    } else if (a == "--dict") {
      o.dict = v;
    } else if (a.starts_with("-")) {
      return Usage(argv[0]);
    } else {
      o.files.emplace_back(a);
    }
  }
  if (o.seconds <= 0 && o.iterations == 0) o.iterations = 10000;

  std::string name = argv[0];
  name = name.substr(name.rfind('/') + 1);
  std::snprintf(g_crash_path, sizeof g_crash_path, "fuzz-crash-%s", name.c_str());
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    struct sigaction sa = {};
    sa.sa_handler = OnFatalSignal;
    sigaction(sig, &sa, nullptr);
  }
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(DumpCurrent);
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);

  if (!o.files.empty()) {
    for (const std::string& f : o.files) {
      std::string data;
      if (!ReadFile(f, data)) {
        std::fprintf(stderr, "%s: cannot read %s\n", name.c_str(), f.c_str());
        return 1;
      }
      Run(data);
    }
    std::printf("%s: ran %zu files, no failure\n", name.c_str(), o.files.size());
    return 0;
  }

  // A hang is a failure too: the watchdog reports the input that stopped making progress.
  std::thread([timeout = o.timeout] {
    uint64_t last = ~0ULL;
    int still = 0;
    while (true) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const uint64_t now = g_runs.load(std::memory_order_relaxed);
      still = now == last ? still + 1 : 0;
      last = now;
      if (timeout > 0 && still >= timeout) {
        std::fprintf(stderr, "\nfuzz driver: one input ran for more than %d s\n", timeout);
        DumpCurrent();
        std::_Exit(70);
      }
    }
  }).detach();

  std::vector<std::string> pool;
  for (const std::string& dir : o.corpus_dirs) {
    for (std::string& s : ReadCorpus(dir)) pool.push_back(std::move(s));
  }
  const size_t seeds = pool.size();
  for (const std::string& s : pool) Run(s);

  Mutator m(o.seed, o.max_len, o.dict.empty() ? std::vector<std::string>{} : ReadDict(o.dict));
  const auto start = std::chrono::steady_clock::now();
  uint64_t done = 0, bytes = 0;
  for (;; ++done) {
    if (o.iterations && done >= o.iterations) break;
    if (o.seconds > 0 && (done & 15) == 0) {
      const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
      if (spent.count() >= o.seconds) break;
    }
    std::string input = m.Mutate(pool);
    bytes += input.size();
    Run(input);
    if (m.Pick(16) == 0) {
      if (pool.size() < seeds + 1024) {
        pool.push_back(std::move(input));
      } else {
        pool[seeds + m.Pick(1024)] = std::move(input);  // the seeds stay
      }
    }
  }
  std::printf("%s: seed %llu, %zu corpus files, %llu mutated inputs (%llu bytes), no failure\n",
              name.c_str(), static_cast<unsigned long long>(o.seed), seeds,
              static_cast<unsigned long long>(done), static_cast<unsigned long long>(bytes));
  return 0;
}
