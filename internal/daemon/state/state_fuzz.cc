// Fuzzes the sign-in files as this device reads them back: session.json and a saved account
// file (the input's two parts, split at its first NUL byte), then the listing of saved accounts,
// a switch to the saved account of "b@example.com", a save and a forget. Whatever the files hold:
// what reads saves and reads back the same; the listing holds only accounts with an e-mail,
// never the one in use, in e-mail order; a switch puts the saved account in use without its exit
// and device name and stashes the one it replaces; nothing crashes.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/text.h"
#include "internal/daemon/state/state.h"
#include "tests/fuzz/scratch_dir.h"

using namespace vantrel;

namespace {

constexpr std::string_view kSaved = "b@example.com";

const std::string& Dir() {
  static const std::string dir = fuzz::MakeScratchDir("state-fuzz");
  return dir;
}

void Put(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void CheckListing(const std::string& dir) {
  auto accounts = state::Accounts(dir);
  if (!accounts) return;
  auto cur = state::Load(dir);
  if (!cur) {
    if (!accounts->empty()) std::abort();  // the listing read it
    return;
  }
  std::string last;
  for (const state::State& s : *accounts) {
    if (base::text::TrimSpace(s.email).empty()) std::abort();
    if (!base::text::TrimSpace(cur->state.email).empty() &&
        state::SameEmail(s.email, cur->state.email)) {
      std::abort();
    }
    const std::string key = base::text::ToLower(s.email);
    if (key < last) std::abort();
    last = key;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = Dir();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nul = in.find('\0');
  Put(state::Path(dir), in.substr(0, nul));
  if (nul != std::string_view::npos) Put(state::AccountPath(dir, kSaved), in.substr(nul + 1));

  auto loaded = state::Load(dir);
  if (loaded) {
    if (loaded->has_token != !loaded->state.token.empty()) std::abort();
    // What reads saves and reads back the same, in a directory of its own.
    const std::string copy = dir + "/copy";
    if (state::Save(copy, loaded->state)) std::abort();
    auto again = state::Load(copy);
    if (!again || !(again->state == loaded->state)) std::abort();
  }
  CheckListing(dir);

  state::Aside aside{{"exit-box", true}, "laptop"};
  auto swapped = state::Swap(dir, kSaved, aside);
  if (swapped) {
    if (!state::SameEmail(swapped->email, kSaved) || !loaded) std::abort();
    auto now = state::Load(dir);
    state::State want = *swapped;
    want.exit = {};
    want.device_name.clear();
    if (!now || !(now->state == want)) std::abort();
    if (std::filesystem::exists(state::AccountPath(dir, kSaved))) std::abort();
    // The account it replaced, when one was signed in, is kept with the exit put aside.
    const state::State& old = loaded->state;
    if (loaded->has_token && !base::text::TrimSpace(old.email).empty() &&
        !state::SameEmail(old.email, kSaved)) {
      auto accounts = state::Accounts(dir);
      if (!accounts) std::abort();
      bool kept = false;
      for (const state::State& s : *accounts) {
        kept = kept || (state::SameEmail(s.email, old.email) && s.token == old.token &&
                        s.exit == aside.exit && s.device_name == aside.device_name);
      }
      if (!kept) std::abort();
    }
    CheckListing(dir);
  }
  if (loaded && !base::text::TrimSpace(loaded->state.email).empty()) {
    if (base::Error err = state::Stash(dir, loaded->state)) std::abort();
    (void)state::Forget(dir, loaded->state.email);
    CheckListing(dir);
  }
  return 0;
}
