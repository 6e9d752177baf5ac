#include "rtc/webrtc/util/util.h"

#include <mutex>
#include <random>

#include "base/random.h"

namespace vantrel::webrtc::util {

std::string multiError::Text() const {
  std::string out;
  bool any = false;
  for (const base::Error& e : errs_) {
    if (!e) continue;
    if (any) out += '\n';
    out += e.Message();
    any = true;
  }
  if (!any) return "multiError must contain multiple error but is empty";
  return out;
}

bool multiError::Matches(const base::Error& target) const {
  // base::Is follows each member's own wrapping, and a nested combined error answers through
  // this same method.
  for (const base::Error& e : errs_) {
    if (base::Is(e, target)) return true;
  }
  return false;
}

base::Error FlattenErrs(const std::vector<base::Error>& errs) {
  std::vector<base::Error> kept;
  for (const base::Error& e : errs) {
    if (e) kept.push_back(e);
  }
  if (kept.empty()) return {};
  return base::MakeError<multiError>(std::move(kept));
}

namespace {

// One generator for the process, seeded from the kernel when first used.
struct Generator {
  std::mutex mu;
  std::mt19937_64 rng{base::FastRand64()};
};

Generator& globalMathRandomGenerator() {
  static Generator* g = new Generator;
  return *g;
}

}  // namespace

uint32_t RandUint32() {
  Generator& g = globalMathRandomGenerator();
  std::lock_guard<std::mutex> lock(g.mu);
  return static_cast<uint32_t>(g.rng() >> 32);
}

std::string MathRandAlpha(size_t n) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  Generator& g = globalMathRandomGenerator();
  std::lock_guard<std::mutex> lock(g.mu);
  std::uniform_int_distribution<size_t> pick(0, 51);
  std::string out(n, 'a');
  for (char& c : out) c = kLetters[pick(g.rng)];
  return out;
}

}  // namespace vantrel::webrtc::util
