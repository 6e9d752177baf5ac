// The app window's file calls: every "fs." method of the page routes on its first parameter, the
// device. The exact word "local" is this machine, worked on in this process; any other device is
// reached through its file server behind the daemon's door "files", and a failure to reach it is
// told in the person's words. Beside the six plain calls: folder watches for the panes, staged
// copies of far files for opening here, opening with the default program, thumbnails, and the
// viewer's reads within a ceiling per kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "internal/filesrpc/filesrpc.h"
#include "internal/gui/rpc.h"

namespace vantrel::gui {

// --- Routing --------------------------------------------------------------------------------

struct fsArgs {
  std::string device;
  std::vector<std::string> rest;  // the params after the device, raw
};
// The device of a call: "%s: 어느 기기인지가 없다", "%s: 기기가 문자열이 아니다: %w" or
// "%s: 기기가 비었다" with the method in front.
base::Result<fsArgs> fsDevice(std::string_view method, const std::vector<std::string>& params);

// A failure to reach another device's file server in the person's words: the far server's own
// refusal unchanged; then not admitted, not offered, no server up, and anything else.
base::Error fsWhy(const base::Error& err);

// Opens the door "files" of the device through the daemon's control socket at sock.
filesrpc::DialFunc fsDoor(const std::string& sock, const std::string& device);

// A context of its own that ends when the calling window is destroyed (or when cancelled).
std::pair<base::Context, base::CancelFunc> windowBound(const rpcWin& win,
                                                       const base::Context& parent);

// Whether a name that another device gave can name an entry of a folder here: not empty, not
// "." or "..", and without "/" or NUL.
bool safeFarName(std::string_view name);

// fs.list, fs.places, fs.size, fs.mkdir, fs.rename, fs.delete, fs.watch, fs.stage, fs.open,
// fs.thumb and fs.view.
methodArea fileMethods();

// The handlers of the methods beyond the six plain ones.
rpcAnswer fsWatchMethod(const rpcWin& win, const std::vector<std::string>& params);
rpcAnswer fsStageMethod(const rpcWin& win, const std::vector<std::string>& params);
rpcAnswer fsOpenMethod(const rpcWin& win, const std::vector<std::string>& params);
rpcAnswer fsThumbMethod(const rpcWin& win, const std::vector<std::string>& params);
rpcAnswer fsViewMethod(const rpcWin& win, const std::vector<std::string>& params);

// --- Folder watches -------------------------------------------------------------------------

// The watches running for a window (tests).
size_t watchesOf(uint64_t window);

// --- Staging --------------------------------------------------------------------------------

// The process's staging folder, made on first use under the user's runtime folder.
base::Result<std::string> stageDir();
// Removes the staging folder with everything in it; the next staging makes a new one.
void stageClean();

// --- Viewer reads ---------------------------------------------------------------------------

inline constexpr int64_t imageViewMax = 25165824;
inline constexpr int64_t textViewMax = 2097152;

struct viewKind {
  std::string mime;
  int64_t max = 0;
};
// The kind of the path's extension (its last element's, from its last ".", any case; "\" counts
// as a separator); none outside the table.
std::optional<viewKind> viewKindOf(std::string_view path);

// A file over its kind's ceiling.
class viewTooBig final : public base::ErrorNode {
 public:
  explicit viewTooBig(int64_t max) : max_(max) {}
  std::string Text() const override;
  std::string TypeName() const override { return "*gui.viewTooBig"; }
  int64_t max() const { return max_; }

 private:
  int64_t max_;
};

// An in-memory sink that refuses (writing nothing) any write after which it would hold more
// than max bytes.
class limitedBuffer final : public base::Writer {
 public:
  explicit limitedBuffer(int64_t max) : max_(max) {}
  const std::string& bytes() const { return buf_; }

 protected:
  base::Error DoWrite(std::span<const uint8_t> p) override;

 private:
  std::string buf_;
  int64_t max_;
};

// The viewer's read of a file: {mime, size, data (base64)}.
rpcAnswer fsView(const base::Context& ctx, const std::string& device, const std::string& path);

}  // namespace vantrel::gui
