// Far files on the clipboard: files shown in a pane of another device have no path here, yet a
// copy or cut of them must paste in the desktop's file manager. Every put lists the chosen
// folders on the device at once (so sizes and times are known before a byte moves), becomes one
// clipboard object of its own with its generation, and is handed to a VirtualClipboard: the
// shell's side, which reads the descriptors, opens a stream per file (fetched from the device
// only when read), and reports a finished move. A move deletes on the device only what that
// put listed, and only items whose every file was read to the end.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "internal/across/across.h"
#include "internal/gui/clip.h"
#include "internal/gui/rpc.h"

namespace vantrel::gui {

// The most virtual files a put may make while walking folders.
inline constexpr size_t vclipMax = 20000;

// The shell's result codes that the objects answer with.
inline constexpr uint32_t dvEFormatEtc = 0x80040064;
inline constexpr uint32_t stgEInvalidFunction = 0x80030001;
inline constexpr uint32_t stgEReadFault = 0x8003001E;

// One chosen row as the page sends it.
struct vitem {
  std::string path;
  bool dir = false;
  int64_t size = 0;
  int64_t mtime = 0;
};
// The items of fs.clipPutFar, decoded as Go decodes a []vitem.
base::Result<std::vector<vitem>> vitemsParam(std::string_view raw);

struct vwalk {
  std::vector<vfile> files;
  std::vector<std::string> tops;
  std::vector<size_t> topOf;  // for each file, the index of the item it belongs to
};
// The virtual files of the chosen items, folders walked depth first on the device; more than
// vclipMax made while walking fails. Far names that could not be entries of a folder are left out.
base::Result<vwalk> vclipWalk(const base::Context& ctx, across::Doors& doors,
                              const std::string& device, const std::vector<vitem>& items);

// A pipe between the fetch and the shell's reads that holds no bytes of its own: a write waits
// until the reader has taken all of it.
class memPipe {
 public:
  // Reads at most p.size() bytes, waiting for a writer: kEOF after a clean close, the writer's
  // error after another.
  base::Result<size_t> read(std::span<uint8_t> p);
  base::Error write(std::span<const uint8_t> p);
  void closeWrite(base::Error err);
  void closeRead();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const uint8_t* data_ = nullptr;  // guarded by mu_: what a writer offers
  size_t left_ = 0;                // guarded by mu_
  bool wclosed_ = false, rclosed_ = false;
  base::Error werr_;  // guarded by mu_
};

// Fetches a far file into the writer (the file link's file route through the device's door).
using vfetchFunc = std::function<filesrpc::Fetched(const base::Context& ctx,
                                                    const std::string& device,
                                                    const std::string& far, base::Writer& w)>;
// Deletes the far paths permanently.
using vdeleteFunc = std::function<base::Error(const base::Context& ctx, const std::string& device,
                                              const std::vector<std::string>& paths)>;

class vclipObject;

// One file's bytes for the shell, fetched on its first non-empty read.
class vStream {
 public:
  vStream(std::shared_ptr<vclipObject> owner, size_t index);
  ~vStream();  // the last release: the fetch is cancelled and the pipe closed
  vStream(const vStream&) = delete;
  vStream& operator=(const vStream&) = delete;

  enum class readEnd { filled, ended, fault };
  struct readResult {
    size_t n = 0;
    readEnd end = readEnd::filled;
  };
  // Fills the buffer unless the file ends first (ended, also with 0 bytes) or the fetch fails.
  readResult read(std::span<uint8_t> buf);
  // Only questions for the position: (1, 0) or (0, pos); otherwise stgEInvalidFunction.
  base::Result<int64_t> seek(int origin, int64_t move) const;
  struct stat {
    std::string name;  // the base name of the far path
    int64_t size = 0;
    uint64_t mtime = 0;  // as a descriptor writes it
  };
  stat statOf() const;
  int64_t pos() const { return pos_; }

 private:
  std::shared_ptr<vclipObject> owner_;
  size_t index_;
  vfile f_;
  int64_t pos_ = 0;
  std::shared_ptr<memPipe> pipe_;
  base::CancelFunc cancel_;
  base::TaskHandle task_;
  bool failed_ = false;
};

// One put as the shell sees it, alive while the shell or the state holds it.
class vclipObject : public std::enable_shared_from_this<vclipObject> {
 public:
  struct made {
    uint64_t gen = 0;
    std::string dev;
    std::vector<std::string> tops;
    std::vector<vfile> files;
    std::vector<size_t> topOf;
    bool move = false;
    std::function<void(const std::string& name, const std::string& payload)> push;
  };
  explicit vclipObject(made m);

  uint64_t gen() const { return m_.gen; }
  const std::string& dev() const { return m_.dev; }
  bool move() const { return m_.move; }
  const std::vector<vfile>& files() const { return m_.files; }
  const std::vector<std::string>& tops() const { return m_.tops; }

  // "FileGroupDescriptorW": the descriptors of every file.
  std::string descriptor() const { return fileGroupDescriptor(m_.files); }
  // "Preferred DropEffect": 2 for a cut, 1 for a copy.
  uint32_t dropEffect() const { return m_.move ? 2 : 1; }
  // "FileContents" of a file: a folder or an index out of range is dvEFormatEtc.
  base::Result<std::shared_ptr<vStream>> contents(int64_t index);
  // What the shell reports with SetData: the format's name and the effect when one was read. A
  // finished move ("Paste Succeeded" or "Performed DropEffect" with the move bit) of a cut starts
  // the deletion once; true when it did.
  bool reported(std::string_view format, std::optional<uint32_t> effect);

  // Whether every file of the item was read to the end (an item without files: true).
  bool itemRead(size_t top) const;
  // The deletions started (tests wait for them).
  void waitDeleted();

 private:
  friend class vStream;
  void completed(size_t index);
  void deleteMoved(std::string format);

  made m_;
  mutable std::mutex mu_;
  std::vector<bool> complete_;  // guarded by mu_
  bool deleted_ = false;        // guarded by mu_
  base::TaskHandle deletion_;   // guarded by mu_
};

// The shell's side of the clipboard.
class VirtualClipboard {
 public:
  virtual ~VirtualClipboard() = default;
  // Offers the put on the clipboard; its change number.
  virtual base::Result<uint32_t> offer(std::shared_ptr<vclipObject> obj) = 0;
  // Empties the clipboard after a finished move, when the put is still the one offered.
  virtual void withdraw(uint64_t gen) = 0;
};

// This desktop's: the far files are staged here through the transfer engine and offered as a
// copy of files of this machine, since the desktop's file managers read only real files and
// tell nobody of a finished paste.
std::unique_ptr<VirtualClipboard> desktopVirtualClipboard();
// The put's items copied from the device into a new folder under the staging folder; their
// paths here.
base::Result<std::vector<std::string>> stageFarPut(const vclipObject& obj);

// The process's clipboard of far files and the functions it reaches devices with.
struct vclipRoute {
  std::shared_ptr<VirtualClipboard> board;
  vfetchFunc fetch;
  vdeleteFunc del;
};
// Tests replace the route; empty fields keep the process's own.
void setVclipRouteForTesting(vclipRoute r);
// The current put's generation (0 before the first).
uint64_t vclipGen();

// fs.clipPutFar with the calling window's event function.
base::Result<uint32_t> clipPutFar(const rpcWin& win, const std::string& device,
                                  const std::vector<vitem>& items, bool move);
rpcAnswer clipPutFarMethod(const rpcWin& win, const std::vector<std::string>& params);

}  // namespace vantrel::gui
