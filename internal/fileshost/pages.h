// The file pages: the offered folders (roots) and the handler that every path no file-link
// route takes reaches. Until the pages are served, every such path answers 404.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/message.h"
#include "base/http/server.h"

namespace vantrel::fileshost {

VANTREL_SENTINEL(kErrNoRoots, "no folders are registered");

// A folder the pages offer: its name in addresses, where it is, and where uploads land inside
// it ("." for the folder itself, "" for none).
struct Root {
  std::string name;
  std::string path;
  std::string inbox;

  bool operator==(const Root&) const = default;
};

// None for a blank folder; otherwise one root named `name` at the cleaned folder, receiving into
// the folder itself or into its folder "Vantrel".
std::vector<Root> HomeRoots(std::string_view dir, std::string_view name, bool dir_is_the_inbox);

class Pages {
 public:
  // Roots without a name or a path are dropped.
  Pages(std::vector<Root> roots, std::function<std::string()> device,
        std::function<std::string()> lang);

  // kErrNoRoots without roots; else the first root whose folder cannot be opened.
  base::Error Check() const;
  void Serve(base::http::ResponseWriter& w, base::http::Request& r) const;

 private:
  std::vector<Root> roots_;
  std::function<std::string()> device_;
  std::function<std::string()> lang_;
};

}  // namespace vantrel::fileshost
