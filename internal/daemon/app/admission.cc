// Admission: which asks of other devices this device grants, after the account's directory.
#include "internal/daemon/app/admission.h"

#include "base/net/addr.h"
#include "base/text.h"
#include "internal/daemon/filepage/filepage.h"
#include "internal/daemon/sessreg/sessreg.h"

namespace vantrel::app {

namespace {

// The scope of the door "files" from the folder words, or empty when none is usable.
std::string folderScope(const std::vector<std::string>& words) {
  sessreg::FilesPreamble pre;
  for (const std::string& w : words) {
    std::string_view v = w;
    bool ro = false;
    if (v.starts_with("files:")) {
      v.remove_prefix(6);
    } else if (v.starts_with("files-ro:")) {
      v.remove_prefix(9);
      ro = true;
    } else {
      continue;
    }
    if (v.empty()) continue;
    pre.roots.push_back({std::string(v), ro});
  }
  if (pre.roots.empty()) return "";
  // The encoder sorts the roots and lets read-write win over read-only for a folder named twice.
  // It gives the preamble's line; the scope is the JSON text alone, to which the door's dial adds
  // the one line feed that ends it.
  auto line = sessreg::EncodeFilesPreamble(pre);
  if (!line) return "";
  std::string scope = std::move(*line);
  if (scope.ends_with('\n')) scope.pop_back();
  return scope;
}

}  // namespace

const client::Device* entryOf(const std::vector<client::Device>& devices, std::string_view id) {
  for (const client::Device& d : devices) {
    if (d.device_id == id) return &d;
  }
  return nullptr;
}

bool loopbackHost(std::string_view host) {
  auto ip = base::net::IP::Parse(host);
  return ip && ip->IsLoopback();
}

bool filePageTarget(const proxy::Target& target) {
  return target.port == filepage::kPort && base::text::EqualFold(target.host, "localhost");
}

bool filePageAddress(std::string_view address) {
  auto hp = base::net::SplitHostPort(address);
  return hp && hp->second == std::to_string(filepage::kPort) &&
         base::text::EqualFold(hp->first, "localhost");
}

std::string doorKind(const proxy::Ask& ask) {
  if (ask.door.empty()) return filePageTarget(ask.target) ? "files" : "port";
  if (ask.door == "sess" || ask.door == "files" || ask.door == "rd") return ask.door;
  if (ask.door == "diag" || ask.door == "speed") return "diag";
  return "";
}

std::string narrowWord(const proxy::Ask& ask) {
  if (!ask.door.empty() || filePageTarget(ask.target)) return "";
  if (ask.target.host != "localhost" && !loopbackHost(ask.target.host)) return "";
  return "port:" + std::to_string(ask.target.port);
}

proxy::Admission admitsIn(const std::vector<client::Device>& devices, std::string_view self_id,
                          std::string_view caller_id, const proxy::Ask& ask) {
  const client::Device* self = entryOf(devices, self_id);
  const client::Device* caller = entryOf(devices, caller_id);
  // A device the directory does not list (removed from the account) is refused whether or not
  // this device restricts anything: its tunnel may outlive its entry.
  if (!self || !caller) return {};
  if (!self->admits) return {.scope = "", .admitted = true};
  if (!caller->admits) return {};
  const std::string kind = doorKind(ask);
  const std::string narrow = narrowWord(ask);
  for (const std::string& w : *caller->admits) {
    if (w == "*" || (!kind.empty() && w == kind) || (!narrow.empty() && w == narrow)) {
      return {.scope = "", .admitted = true};
    }
  }
  if (ask.door == "files") {
    if (std::string scope = folderScope(*caller->admits); !scope.empty()) {
      return {.scope = std::move(scope), .admitted = true};
    }
  }
  if (ask.door == "sess") {
    for (const std::string& w : *caller->admits) {
      if (w == "sess-view") return {.scope = "guest", .admitted = true};
    }
  }
  return {};
}

}  // namespace vantrel::app
