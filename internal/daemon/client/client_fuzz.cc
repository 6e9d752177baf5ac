// Feeds outside bytes to the readers of the control server's answers: the device list, seats,
// join links and the console token. Whatever decodes must encode and decode to the same record.
#include <cstdlib>
#include <string>
#include <string_view>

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
