// The built-in viewer's reads: pictures up to 24 MiB and text up to 2 MiB, here or on another
// device, whole in one answer. A read never holds more than its kind's ceiling (and a byte).
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "internal/gui/daemonlink.h"
#include "internal/gui/files.h"

namespace vantrel::gui {

namespace {

using base::Errorf;
using base::Fail;

constexpr base::Duration kViewLimit = std::chrono::minutes(10);

struct kindRow {
  std::string_view ext;
  std::string_view mime;
  int64_t max;
};
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::array<kindRow, 20> viewKinds{{
    {".png", "image/png", imageViewMax},   {".jpg", "image/jpeg", imageViewMax},
    {".jpeg", "image/jpeg", imageViewMax}, {".gif", "image/gif", imageViewMax},
    {".webp", "image/webp", imageViewMax}, {".bmp", "image/bmp", imageViewMax},
    {".svg", "image/svg+xml", imageViewMax}, {".txt", kText, textViewMax},
    {".md", kText, textViewMax},           {".json", kText, textViewMax},
    {".csv", kText, textViewMax},          {".log", kText, textViewMax},
    {".ini", kText, textViewMax},          {".yml", kText, textViewMax},
    {".yaml", kText, textViewMax},         {".go", kText, textViewMax},
    {".js", kText, textViewMax},           {".css", kText, textViewMax},
    {".htm", kText, textViewMax},          {".html", kText, textViewMax},
}};

// The last element of the path, "\" counting as "/".
std::string lastElement(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

base::Error tooBig(int64_t max) { return base::MakeError<viewTooBig>(max); }

// A file of this machine: only a regular one (a FIFO or a device named like a picture would
// never end), refused by its size before any byte is read, and never read past the ceiling
// when it grows meanwhile.
base::Result<std::string> readHere(const std::string& path, const std::string& name,
                                   int64_t max) {
  base::Result<base::Fd> fd = base::OpenRegularFile(path);
  if (!fd) return Fail(Errorf("%s 를 못 열었습니다: %w", name, fd.error()));
  struct stat st {};
  if (fstat(fd->get(), &st) != 0) {
    return Fail(Errorf("%s 를 못 열었습니다: %w", name, base::NewPathError("stat", path, errno)));
  }
  if (st.st_size > max) return Fail(tooBig(max));
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  std::array<char, 65536> buf;
  for (;;) {
    const size_t room = static_cast<size_t>(max + 1) - data.size();
    const ssize_t n = read(fd->get(), buf.data(), std::min(buf.size(), room));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("%s 를 못 읽었습니다: %w", name, base::NewPathError("read", path, errno)));
    }
    if (n == 0) break;
    data.append(buf.data(), static_cast<size_t>(n));
    if (static_cast<int64_t>(data.size()) > max) return Fail(tooBig(max));
  }
  return data;
}

}  // namespace

std::string viewTooBig::Text() const {
  return base::Sprintf("내장 뷰어의 천장(%d MB)을 넘습니다 — Shift+Enter 로 여십시오", max_ / 1048576);
}

base::Error limitedBuffer::DoWrite(std::span<const uint8_t> p) {
  if (static_cast<int64_t>(buf_.size() + p.size()) > max_) return tooBig(max_);
  buf_.append(reinterpret_cast<const char*>(p.data()), p.size());
  return {};
}

std::optional<viewKind> viewKindOf(std::string_view path) {
  const std::string last = lastElement(path);
  const size_t dot = last.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string ext = base::text::ToLower(std::string_view(last).substr(dot));
  for (const kindRow& row : viewKinds) {
    if (row.ext == ext) return viewKind{std::string(row.mime), row.max};
  }
  return std::nullopt;
}

rpcAnswer fsView(const base::Context& ctx, const std::string& device, const std::string& path) {
  const std::string name = lastElement(path);
  std::optional<viewKind> kind = viewKindOf(path);
  if (!kind) return Fail(Errorf("내장 뷰어가 모르는 종류입니다: %s", name));
  std::string data;
  if (device == kLocalDevice) {
    base::Result<std::string> got = readHere(path, name, kind->max);
    if (!got) return Fail(got.error());
    data = std::move(*got);
  } else {
    base::Result<std::string> sock = sockPath();
    if (!sock) return Fail(sock.error());
    limitedBuffer buf(kind->max);
    filesrpc::Fetched got = filesrpc::FetchSized(ctx, fsDoor(*sock, device), path, buf, nullptr);
    if (got.err) {
      if (base::As<viewTooBig>(got.err) != nullptr) return Fail(tooBig(kind->max));
      return Fail(fsWhy(got.err));
    }
    data = buf.bytes();
  }
  base::json::Writer w;
  w.Reserve(data.size() * 4 / 3 + 128);
  w.BeginObject().String("mime", kind->mime).Int("size", static_cast<int64_t>(data.size()));
  // Base64 needs no escaping inside a JSON string: written as it stands.
  w.Key("data").Prewritten("\"" + base::text::Base64Encode(data) + "\"").EndObject();
  return w.Finish();
}

rpcAnswer fsViewMethod(const rpcWin&, const std::vector<std::string>& params) {
  base::Result<fsArgs> a = fsDevice("fs.view", params);
  if (!a) return Fail(a.error());
  if (a->rest.empty()) return Fail(base::NewError("볼 파일이 없다"));
  base::Result<std::string> path = stringParam(a->rest[0]);
  if (!path) return Fail(Errorf("경로가 문자열이 아니다: %w", path.error()));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kViewLimit);
  rpcAnswer got = fsView(ctx, a->device, *path);
  cancel();
  return got;
}

}  // namespace vantrel::gui
