// Routes envelopes from outside bytes (one per line) through the session's dispatch, with
// conversations in every state and every callback set: whatever the server sends must neither
// crash the reader nor break the tables' rules.
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "internal/daemon/signaling/signaling.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  auto api = std::make_shared<client::Client>("http://127.0.0.1:1");
  auto s = signaling::Session::New(
      api, [] { return std::string("self"); }, nullptr);
  int callbacks = 0;
  s->OnTunnelDropped = [&](const std::string& p) { callbacks += p.empty() ? 1000 : 1; };
  s->OnDialRequested = [&](const std::string& p) { callbacks += p.empty() ? 1000 : 1; };
  s->OnRepairHeld = [&](const std::string& p) { callbacks += p.empty() ? 1000 : 1; };
  s->OnRelease = [&](std::string_view) { ++callbacks; };
  auto dialling = s->Subscribe("a");
  auto settled = s->Subscribe("b");
  if (!dialling || !settled) std::abort();
  (*settled)->Settle();
  auto probe = base::MakeChan<bool>(1);

  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    auto e = protocol::DecodeEnvelope(line);
    if (e) s->dispatch(*e, probe);
  }
  // Callbacks never see an empty peer id.
  if (callbacks >= 1000) std::abort();
  // Ending the conversations closes every one, whatever became of them.
  s->EndConversations();
  if (!(*dialling)->C()->Closed() || !(*settled)->C()->Closed()) std::abort();
  return 0;
}
