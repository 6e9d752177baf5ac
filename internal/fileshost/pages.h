// The file pages: the offered folders (roots) and the handler that every path no file-link
// route takes reaches. A browser lists a root's folders, downloads files one at a time or
// several at once, and sends files into the root's receiving folder (uploads.h). Every path is
// walked through confined folder handles: nothing outside a root is reached by "..", and a link
// is followed only when its target lies inside some root.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/file.h"
#include "base/http/message.h"
#include "base/http/server.h"
#include "base/net/conn.h"
#include "internal/fileshost/scope.h"

namespace vantrel::fileshost {

VANTREL_SENTINEL(kErrNoRoots, "no folders are registered");
VANTREL_SENTINEL(kErrLinkTooDeep, "too many links to follow");
VANTREL_SENTINEL(kErrLinkOutsideOffer, "the link points outside what this machine offers");

// The port every device's file page is reached on, and the longest chain of links followed.
inline constexpr int kPagePort = 4321;
inline constexpr int kMaxLinkHops = 8;

// A folder the pages offer: its name in addresses, where it is, and where uploads land inside
// it ("." for the folder itself, "" for none).
struct Root {
  std::string name;
  std::string path;
  std::string inbox;

  // The inbox's part of an address: "" for ".".
  std::string InboxRest() const;
  // Whether the root has an inbox and rest, its slashes trimmed, addresses it.
  bool Receives(std::string_view rest) const;

  bool operator==(const Root&) const = default;
};

// None for a blank folder; otherwise one root named `name` at the cleaned folder, receiving into
// the folder itself or into its folder "Vantrel".
std::vector<Root> HomeRoots(std::string_view dir, std::string_view name, bool dir_is_the_inbox);

// "999 B", "1.5 kB", "2.0 MB": decimal units, one decimal from a thousand up.
std::string HumanSize(uint64_t n);

// Whether an address ("host:port") is the page's own: port 4321 on "localhost" (any case).
bool Addressed(std::string_view address);

class Pages : public std::enable_shared_from_this<Pages> {
 public:
  // Roots without a name or a path are dropped. The clock times the upload gate and the spool's
  // sweep (the real one when null).
  Pages(std::vector<Root> roots, std::function<std::string()> device,
        std::function<std::string()> lang, base::Clock* clock = nullptr);

  // kErrNoRoots without roots; else the first root whose folder cannot be opened.
  base::Error Check() const;
  // Each receiving folder opens and takes a new file; the first failure.
  base::Error CheckInbox() const;
  void Serve(base::http::ResponseWriter& w, base::http::Request& r) const;

  // A dial function that answers the page's own address (Addressed) in-process, through an
  // in-memory pipe served by the page handler alone, and hands every other address to next.
  base::net::DialFunc Dial(base::net::DialFunc next) const;

  // The catalogue text of a key in the page language.
  std::string Text(std::string_view key) const;

  const std::vector<Root>& roots() const { return roots_; }
  base::Clock& clock() const { return *clock_; }

 private:
  void ServeIndex(base::http::ResponseWriter& w, base::http::Request& r) const;
  void ServeInRoot(const Root& root, const std::string& rest, base::http::ResponseWriter& w,
                   base::http::Request& r) const;

  std::vector<Root> roots_;
  std::function<std::string()> device_;
  std::function<std::string()> lang_;
  base::Clock* clock_;
};

// The walk of an address inside a root, for the pages and the uploads.
namespace pagewalk {

// A folder handle and a name in it ("." for the folder itself).
struct Place {
  base::Fd dir;
  std::string name;
};

// Opens a root's folder as a handle that nothing outside it is reached through.
base::Result<base::Fd> OpenRoot(const Root& root);
// Follows absolute links of `name` in `dir` while their targets lie inside some root (at most
// kMaxLinkHops); a relative link, or a name that is not a link, is kept as it is.
base::Result<Place> Cross(const std::vector<Root>& roots, base::Fd dir, std::string name);
// Walks rest ("a/b/c") from the root's handle: every part but the last is descended into.
base::Result<Place> Walk(const std::vector<Root>& roots, base::Fd root, std::string_view rest);
// Whether a name is one a listing leaves out (a leading ".") or one never served (Reserved).
bool Hidden(std::string_view name);
// Opens `name` in `dir` confined beneath it; links are followed only while they stay beneath.
base::Result<base::Fd> OpenIn(int dir, const std::string& name, int flags);

}  // namespace pagewalk

}  // namespace vantrel::fileshost
