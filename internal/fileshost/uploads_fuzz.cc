// The resumable upload protocol over whatever a client sends: the method, the upload id, the
// Upload-Offset, Upload-Length and Upload-Complete headers, the name and the body all come from
// the input, against an upload made beforehand with some bytes in it. The answer must be one the
// protocol gives, every Upload-Offset told must be where the upload really is, an append happens
// only from exactly that offset, a landing holds exactly the bytes sent, and nothing is written
// outside the receiving folder.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "base/http/header.h"
#include "base/http/message.h"
#include "base/http/server.h"
#include "base/http/server_testing.h"
#include "base/io.h"
#include "base/text.h"
#include "internal/fileshost/pages.h"
#include "internal/fileshost/uploads.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/pieces.h"

namespace {

using namespace vantrel;
namespace http = base::http;

void Check(bool ok) {
  if (!ok) abort();
}

using base::http::testing::MemWriter;
using fuzz::Pieces;

// A folder of its own in memory-backed storage where there is some: the spool syncs every
// append to disk.
const std::string& Top() {
  static const std::string* top = [] {
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string t = base + "/uploads_fuzz.XXXXXX";
    Check(mkdtemp(t.data()) != nullptr);
    Check(mkdir((t + "/in").c_str(), 0755) == 0);
    static std::string* made = new std::string(t);
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*made, ec);
    });
    return made;
  }();
  return *top;
}

// A decimal of 0 or more once spaces are trimmed, as the protocol's counts are.
bool Count(std::string_view s, int64_t* v) {
  s = base::text::TrimSpace(s);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return std::from_chars(s.data(), s.data() + s.size(), *v).ec == std::errc();
}

std::string Slurp(const std::string& path) { return base::ReadFile(path).value_or("<missing>"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* kMethods[] = {"PATCH", "HEAD", "GET", "POST", "DELETE", "PUT"};
  fuzz::FuzzInput in(data, size);
  const std::string method = kMethods[in.Pick(std::size(kMethods))];
  const bool own_id = in.Chance(80);
  const size_t piece = 1 + in.Pick(200);
  const bool chunked = in.Chance(20);
  const std::string pre(in.Pick(40), 'p');
  const uint32_t total_kind = in.Pick(4);
  // Then, one a line: the id (when not the made one), Upload-Offset, Upload-Length,
  // Upload-Complete, the name; the rest is the body.
  std::string_view rest = in.Rest();
  std::string_view fields[5];
  for (std::string_view& f : fields) {
    const size_t nl = rest.find('\n');
    f = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  const std::string_view body = rest;
  const int64_t sent = static_cast<int64_t>(pre.size() + body.size());
  const int64_t total = total_kind == 0   ? -1
                        : total_kind == 1 ? static_cast<int64_t>(pre.size())
                        : total_kind == 2 ? sent
                                          : sent + 1;

  const std::string inbox_path = Top() + "/in";
  static auto pages = std::make_shared<fileshost::Pages>(
      std::vector<fileshost::Root>{{.name = "Downloads", .path = inbox_path, .inbox = "."}},
      [] { return std::string("desk"); }, [] { return std::string("en"); });
  const fileshost::Root& root = pages->roots()[0];

  // The upload made beforehand, with its first bytes.
  base::Fd inbox(open(inbox_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Check(inbox.valid());
  base::Result<base::Fd> spool = fileshost::OpenSpool(inbox.get());
  Check(spool.has_value());
  base::Result<std::string> made = fileshost::CreateUpload(spool->get(), "pre.bin", total);
  Check(made.has_value());
  const std::string spool_path = inbox_path + "/.vlupload";
  if (!pre.empty()) {
    base::Fd fd(openat(spool->get(), made->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    Check(fd.valid() &&
          write(fd.get(), pre.data(), pre.size()) == static_cast<ssize_t>(pre.size()));
  }
  const std::string id = own_id ? *made : std::string(fields[0]);

  http::Request r;
  r.method = method;
  r.url.path = "/Downloads/";
  r.url.raw_query = method == "POST" ? "upload&name=" + http::QueryEscape(fields[4])
                                     : "upload=" + http::QueryEscape(id);
  r.header.Set("Upload-Offset", std::string(fields[1]));
  r.header.Set("Upload-Length", std::string(fields[2]));
  r.header.Set("Upload-Complete", std::string(fields[3]));
  r.body_reader = std::make_shared<Pieces>(body, piece);
  r.content_length = chunked ? -1 : static_cast<int64_t>(body.size());
  r.ctx = base::Background();
  MemWriter w;
  fileshost::ServeResumable(*pages, root, "", w, r);

  const int status = w.status();
  static const std::set<int> kAnswers = {200, 201, 204, 400, 404, 405, 409, 500, 503, 507};
  Check(kAnswers.count(status) == 1);
  Check(w.header().Get("Cache-Control") == "no-store");
  // Every offset told is where the upload now is (an upload dropped for running past its
  // total tells how far it got).
  const std::string told = w.header().Get("Upload-Offset");
  if (!told.empty() && method != "POST") {
    int64_t at = -1;
    Check(Count(told, &at));
    base::Result<fileshost::UploadState> now = fileshost::ReadUpload(spool->get(), id);
    Check(now ? now->offset == at : (status == 400 && total >= 0 && at > total));
  }

  int64_t offset = 0;
  const bool offset_ok = Count(fields[1], &offset);
  const bool complete = base::text::TrimSpace(fields[3]) == "?1";
  const std::string landed = inbox_path + "/pre.bin";
  if (method == "PATCH" && own_id) {
    if (!offset_ok) {
      Check(status == 400);
    } else if (offset != static_cast<int64_t>(pre.size())) {
      Check(status == 409 && told == std::to_string(pre.size()));
    } else if (!complete) {
      Check(status == 204 && Slurp(spool_path + "/" + id) == pre + std::string(body));
    } else if (total < 0 || total == sent) {
      Check(status == 200 && Slurp(landed) == pre + std::string(body));
      Check(w.header().Get("Content-Location") == "pre.bin");
      // Asked again, it says it landed.
      http::Request again;
      again.method = "HEAD";
      again.url = r.url;
      again.ctx = base::Background();
      MemWriter head;
      fileshost::ServeResumable(*pages, root, "", head, again);
      Check(head.status() == 204 && head.header().Get("Upload-Complete") == "?1");
      Check(head.header().Get("Upload-Offset") == std::to_string(sent));
    } else {
      Check(status == 400 && told == std::to_string(sent));
    }
  } else if (method == "PATCH" && offset_ok && !fileshost::IsUploadID(id)) {
    Check(status == 400);
  } else if ((method == "HEAD" || method == "GET") && own_id) {
    Check(status == 204 && told == std::to_string(pre.size()));
  } else if (method == "PUT") {
    Check(status == 405);
  }
  if (status != 200) Check(access(landed.c_str(), F_OK) != 0);
  Check(fileshost::Gate().Entries() == 0);

  // Nothing beside the receiving folder, and in it nothing but the spool and the landed file.
  for (const auto& e : std::filesystem::directory_iterator(Top())) {
    Check(e.path().filename() == "in");
  }
  for (const auto& e : std::filesystem::directory_iterator(inbox_path)) {
    const std::string name = e.path().filename();
    Check(name == ".vlupload" || name == "pre.bin");
    std::filesystem::remove_all(e.path());
  }
  return 0;
}
