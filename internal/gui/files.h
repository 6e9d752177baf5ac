// The app window's file calls: every "fs." method of the page routes on its first parameter, the
// device. The exact word "local" is this machine, worked on in this process; any other device is
// reached through its file server behind the daemon's door "files", and a failure to reach it is
// told in the person's words. Beside the six plain calls: folder watches for the panes, staged
// copies of far files for opening here, opening with the default program, thumbnails, and the
// viewer's reads within a ceiling per kind.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "internal/across/across.h"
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
// fs.thumb, fs.view, fs.transfer, fs.xfer.stop and fs.xfer.answer.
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

// The user's runtime folder (private to the user, emptied at log-out); the temporary folder
// where the session has none.
std::string stageParent();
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


// --- Transfers --------------------------------------------------------------------------------

VANTREL_SENTINEL(ErrNothingToDrag, "gui: 끌 것이 없다");
// A transfer stopped by its stop, its window's close or the answer "cancel".
inline const base::Error& errCut = across::ErrStopped;  // "전송을 멈췄습니다"

// One top-level item of a transfer within this machine.
struct transferPlan {
  std::string src;  // cleaned full path of the item
  std::string dst;  // full path it goes to
  bool clash = false;
  bool operator==(const transferPlan&) const = default;
};

// What goes where, or why nothing may. A destination ending in a separator or naming an
// existing folder receives the items under their own names; any other takes one item under a
// new name. "Inside itself" is decided on the real (link-resolved) folders.
base::Result<std::vector<transferPlan>> planTransfer(const std::vector<std::string>& paths,
                                                     const std::string& dst);
base::Result<transferPlan> planRename(const std::string& path, const std::string& dst);
// Whether something other than the source stands at dst; the source itself standing there is
// the error "%s 는 이미 이 자리에 있습니다".
base::Result<bool> clashOf(const std::string& src, const std::string& dst);

// Carries out a plan: every item moved or copied, replacing a file in place only with replace.
using planRunner = std::function<base::Error(uint64_t owner, const std::vector<transferPlan>& plan,
                                             bool move, bool replace)>;
// Items one by one: a move renames when it can; a copy makes every file new (never writing over
// one), copies links as links and never follows one; a replacement is written beside the old
// file under a hidden ".NAME.*.vlpart" and takes its name only when complete.
base::Error portableRun(uint64_t owner, const std::vector<transferPlan>& plan, bool move,
                        bool replace);
// The runner in place (tests replace it).
planRunner& runPlan();

// Asks about a clashing file: its name, the incoming and the existing file's size and time;
// answers "skip", "skip-all", "overwrite", "overwrite-all", "cancel" or fails.
using askFunc = std::function<base::Result<std::string>(const across::Clash& clash)>;

struct transferDone {
  int64_t n = 0;
  bool move = false;
  std::string as;  // the new name of a single item that went under another name
};
std::string ToJson(const transferDone& done);

// Plans and runs a transfer within this machine; without ask any clash refuses it whole.
base::Result<transferDone> fsTransferOwned(uint64_t owner, const std::vector<std::string>& paths,
                                           const std::string& dst, bool move, askFunc ask);

rpcAnswer fsTransferMethod(const rpcWin& win, const std::vector<std::string>& params);
rpcAnswer fsXferStopMethod(const rpcWin& win, const std::vector<std::string>& params);
rpcAnswer fsXferAnswerMethod(const rpcWin& win, const std::vector<std::string>& params);

// --- The running transfers ----------------------------------------------------------------------

// The page picks a transfer's id, counting from 1 in each window, so the table is keyed by the
// window and the id: a stop or an answer reaches only the transfer of the window that sent it.
struct xferHandle {
  base::Context ctx;
  std::function<void()> release;  // once, when the transfer ends
};
base::Result<xferHandle> xferStart(uint64_t window, int64_t id, const base::Context& parent);
void xferAsks(uint64_t window, int64_t id, std::shared_ptr<across::Pusher> pusher);
bool xferAnswer(uint64_t window, int64_t id, const std::string& choice);
bool xferStop(uint64_t window, int64_t id);
int xferCount();

// A transfer with another device at either end, through the transfer engine.
rpcAnswer fsTransferAcross(const rpcWin& win, int64_t id, const std::string& from,
                           const std::vector<std::string>& paths, const std::string& to,
                           const std::string& dst, bool move);

}  // namespace vantrel::gui
