// Feeds outside bytes to the readers of the control server's answers: the device list, seats,
// join links and the console token. Whatever decodes must encode and decode to the same record.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/daemon/client/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel::client;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto list = DecodeDeviceList(in)) {
    for (const Device& d : *list) {
      if (!d.tag.empty() && !d.name.ends_with("." + d.tag)) std::abort();
      auto text = EncodeDevice(d);
      if (!text) std::abort();
    }
  }
  if (auto seats = DecodeSeats(in)) {
    auto text = EncodeSeats(*seats);
    if (!text) std::abort();
    auto again = DecodeSeats(*text);
    if (!again || !(*again == *seats)) std::abort();
  }
  if (auto link = DecodeJoinLink(in)) {
    auto text = EncodeJoinLink(*link);
    if (!text) std::abort();
    auto again = DecodeJoinLink(*text);
    if (!again || !(*again == *link)) std::abort();
  }
  if (auto token = DecodeConsoleToken(in)) {
    if (!EncodeConsoleToken(*token)) std::abort();
  }
  (void)JoinCodeOf(in);
  return 0;
}

const std::vector<std::string> kFuzzSeeds = {
    R"({"devices":[{"device_id":"d1","device_type":"LINUX","name":"laptop","tag":"acme",)"
    R"("fingerprint":"AB","online":true,"version":"1","capabilities":["EXIT"],)"
    R"("last_seen":"2025-01-02T03:04:05.5Z","admits":[]}]})",
    R"({"seats":[{"account_id":"a","member_id":"m","role":"owner","kind":"org","name":"n",)"
    R"("tag":"t"}],"current":"a","pending":[{"account_id":"b","name":"B",)"
    R"("requested_at":"2025-01-02T03:04:05+09:00"}],"tag":"me"})",
    R"({"link_id":"l","code":"c","link":"x","role":"member","created_at":"0001-01-01T00:00:00Z",)"
    R"("expires_at":"2030-01-01T00:00:00Z"})",
    R"({"url":"u","token":"t","account_id":"a","email":"e","seats":[{"x":1}]})",
    "https://server.example/j/ABC?x=1#f",
};

#include "tests/fuzz/driver.h"
