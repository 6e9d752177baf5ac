#include "internal/fileshost/pages.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/file.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/text.h"

namespace vantrel::fileshost {
namespace fp = base::filepath;

std::vector<Root> HomeRoots(std::string_view dir, std::string_view name, bool dir_is_the_inbox) {
  if (base::text::TrimSpace(dir).empty()) return {};
  return {Root{.name = std::string(name),
               .path = fp::Clean(dir),
               .inbox = dir_is_the_inbox ? "." : "Vantrel"}};
}

Pages::Pages(std::vector<Root> roots, std::function<std::string()> device,
             std::function<std::string()> lang)
    : device_(std::move(device)), lang_(std::move(lang)) {
  for (Root& r : roots) {
    if (!r.name.empty() && !r.path.empty()) roots_.push_back(std::move(r));
  }
}

base::Error Pages::Check() const {
  if (roots_.empty()) return kErrNoRoots;
  for (const Root& r : roots_) {
    int code = EINVAL;
    if (r.path.find('\0') == std::string::npos) {
      base::Fd fd(open(r.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      code = fd.valid() ? 0 : errno;
    }
    if (code != 0) {
      return base::Errorf("folder %q at %s: %w", r.name, r.path,
                          base::NewPathError("open", r.path, code));
    }
  }
  return {};
}

void Pages::Serve(base::http::ResponseWriter& w, base::http::Request& r) const {
  base::http::NotFound(w, r);
}

}  // namespace vantrel::fileshost
