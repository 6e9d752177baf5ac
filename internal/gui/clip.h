// The app window's clipboard of files and pictures: the records other programs and devices
// exchange (file-drop lists, uri lists, file group descriptors, device-independent bitmaps), the
// clipboard of this machine's files (fs.clipPut, fs.clipGet), far files on the clipboard
// (fs.clipPutFar, through a VirtualClipboard), dragging out (fs.drag) and dropping in, and
// pictures pasted into terminal sessions (sess.pasteImage, sess.pasteClip).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "internal/gui/rpc.h"
#include "internal/screenctl/screenctl.h"

namespace vantrel::gui {

// --- File-drop lists ----------------------------------------------------------------------------

// A DROPFILES block: 20 bytes of header (list offset 20, wide flag 1), then each path in
// UTF-16LE with a zero unit after it, and one more zero unit. Empty paths are skipped; none
// left is ErrNothingToDrag. Bytes that are not UTF-8 become U+FFFD.
base::Result<std::string> hdropBytes(const std::vector<std::string>& paths);
// The paths of a DROPFILES block; none when it is not a readable wide list. A path still open
// when the bytes end is dropped; unpaired surrogates become U+FFFD.
std::vector<std::string> hdropPaths(std::string_view block);

// --- The desktop's file lists -------------------------------------------------------------------

// A path as a file: URI (every byte outside the unreserved set and "/" escaped).
std::string fileURI(std::string_view path);
// text/uri-list: one file: URI per path, each ending in CR LF.
std::string uriListOf(const std::vector<std::string>& paths);
// x-special/gnome-copied-files: "copy" or "cut", then one file: URI per line.
std::string gnomeCopiedOf(const std::vector<std::string>& paths, bool move);
// The local paths of a uri list: comments and blank lines skipped, only file: URIs of this
// machine (no host or "localhost") taken, percent escapes decoded; a path that would hold a NUL
// byte or is not absolute is skipped.
std::vector<std::string> pathsOfURIList(std::string_view text);
struct clipFiles {
  std::vector<std::string> paths;
  bool move = false;
};
// x-special/gnome-copied-files read back: a first line "cut" is a move, "copy" a copy; nothing
// when the first line is neither (an owner that answers every target with the same bytes).
std::optional<clipFiles> filesOfGnomeCopied(std::string_view text);

// --- File group descriptors ---------------------------------------------------------------------

// One far file or folder as the clipboard offers it: the name relative to what was chosen (parts
// joined with "\"), its path on the device, and its kind, size and time.
struct vfile {
  std::string rel;
  std::string far;
  bool dir = false;
  int64_t size = 0;
  int64_t mtime = 0;
  bool operator==(const vfile&) const = default;
};
inline constexpr size_t fileDescSize = 592;
// 100 ns ticks since 1601 for Unix seconds above 0, else 0.
uint64_t fileTimeOf(int64_t mtime);
// A 32-bit count, then one 592-byte descriptor per file.
std::string fileGroupDescriptor(const std::vector<vfile>& files);

// --- Device-independent bitmaps -----------------------------------------------------------------

inline constexpr uint32_t dibRGB = 0;
inline constexpr uint32_t dibBitfields = 3;
// The picture of a CF_DIB block (24 or 32 bits, uncompressed or with bit fields), opaque. Every
// size is worked out in 64 bits and checked against the block before any pixel is read.
base::Result<screenctl::Image> dibToImage(std::string_view block);
// A BMP file's device-independent bitmap (the block after its 14-byte file header); the bytes
// unchanged when they do not start with "BM".
std::string_view dibOfBMP(std::string_view bmp);

// --- Paste files --------------------------------------------------------------------------------

// "paste-YYYYMMDD-HHMMSS-mmm.png" of the local time.
std::string pasteName(const std::tm& local, int millis);
std::string pasteNameNow();

}  // namespace vantrel::gui

namespace vantrel::gui {

// --- The clipboard of this machine --------------------------------------------------------------

// How often and how far apart a put tries to take the clipboard, and how long a read waits for
// the program that holds the clipboard to answer.
inline constexpr int clipOpenTries = 10;
inline constexpr base::Duration clipOpenWait = std::chrono::milliseconds(20);
inline constexpr base::Duration clipAnswerWait = std::chrono::seconds(3);

// The clipboard's change number: raised by every change, ours or another program's.
uint32_t clipSeq();
// Offers the files as text/uri-list and x-special/gnome-copied-files ("cut" for a move) and
// answers the change number of this put.
base::Result<uint32_t> clipFilesPut(const std::vector<std::string>& paths, bool move);
struct clipGot {
  std::vector<std::string> paths;
  bool move = false;
  uint32_t seq = 0;
};
// The files on the clipboard (none when it holds no file list) and the change number read
// before it was asked.
base::Result<clipGot> clipFilesGet();
struct clipRead {
  std::optional<std::string> text;  // a non-empty text
  std::string png;                  // otherwise a picture as PNG
};
// The clipboard's text when it has any, else its picture: image/png as it stands, else
// image/bmp through its bitmap; "클립보드에 붙일 것이 없습니다" with neither.
base::Result<clipRead> clipboardRead();

// --- Pasting pictures into sessions ---------------------------------------------------------

// The whole save on another device.
inline constexpr base::Duration pasteTimeout = std::chrono::seconds(60);
// The paste folder under a device's home: ".vantrel" then "paste".
inline constexpr std::string_view pasteDirName[2] = {".vantrel", "paste"};
// This user's paste folder here: "vantrel-paste" in the user's runtime folder.
std::string pasteLocalDir();
// Saves the bytes under the name in this machine's paste folder, which then holds only them
// (folders inside are left alone); the full path.
base::Result<std::string> pasteLocal(const std::string& name, std::string_view bytes);
// The same in the paste folder under the device's home, within pasteTimeout; files named
// "paste-…" there before are deleted first.
base::Result<std::string> pasteRemote(const base::Context& ctx, const std::string& device,
                                      const std::string& name, std::string_view bytes);
// sess.pasteImage [device, session, base64] and sess.pasteClip [device, session].
rpcAnswer pasteImage(const rpcWin& win, const std::vector<std::string>& params);
rpcAnswer pasteClip(const rpcWin& win, const std::vector<std::string>& params);

// --- Dragging out and dropping in -------------------------------------------------------------

struct Window;
// Drags the files out of the window (copy, or copy and move with shift) and waits for the drag's
// end on the window thread: "moved", "copied", "refused" or "cancelled".
base::Result<std::string> dragOut(Window& w, const std::vector<std::string>& paths, bool shift);
// Keeps the paths of files dropped onto the window's web view for the page.
void hookDropPaths(Window& w);
// The answer script to the page's {"drop": id}: the paths of the last drop, or why there are
// none; empty (nothing answered) when the message does not read.
std::string dropAnswer(Window& w, std::string_view text);

// fs.clipPut, fs.clipGet, fs.clipPutFar, fs.drag, sess.pasteImage and sess.pasteClip.
methodArea clipMethods();

}  // namespace vantrel::gui
