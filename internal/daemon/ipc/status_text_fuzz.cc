// Feeds outside bytes to the status snapshot's reader and renders whatever it reads, as
// `vantrel status` does with a daemon's answer. What reads must print lines without trailing
// spaces, and must write and read back to the same snapshot.
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/daemon/ipc/snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  base::Result<ipc::Snapshot> s = ipc::ParseSnapshot(in);
  if (!s) return 0;

  const base::Time now = base::Time(std::chrono::sys_days(std::chrono::year(2025) / 6 / 1));
  for (base::Time at : {now, base::Time{}, base::Time::max(), base::Time::min()}) {
    const std::string text = ipc::Render(at, *s);
    if (text.empty() || text.back() != '\n') std::abort();
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find('\n', start);
      if (end > start && text[end - 1] == ' ') std::abort();
      start = end + 1;
    }
  }
  for (const screen::Device& d : s->model.devices) {
    (void)d.Mark();
    (void)ipc::deviceState(s->language, d);
  }
  if (s->model.update) (void)s->model.update->Line(s->language);

  base::Result<std::string> written = ipc::Marshal(*s);
  if (!written) std::abort();
  base::Result<ipc::Snapshot> again = ipc::ParseSnapshot(*written);
  if (!again || !(*again == *s)) std::abort();
  return 0;
}
