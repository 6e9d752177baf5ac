// Fuzzes the serving of stored content: Range, If-Range, If-Match, If-None-Match,
// If-Modified-Since and If-Unmodified-Since as a client sends them, answered by ServeContent in
// a real server and read back with the client's response reader. The first two bytes pick the
// method, the content's size, whether it has a modification time, an entity tag and a type, and
// whether it is read from memory or in short pieces; the rest are header lines. Every answer must
// say what it carries: a 200 the whole content, a 206 exactly the bytes its Content-Range (or each
// part's) names, 304 and 412 nothing, 416 the size, and Content-Length the body's length. Each
// header value is also read as a Range header on its own, whose ranges must lie in the content.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/http/content.h"
#include "base/http/message.h"
#include "base/http/server.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "base/text.h"
#include "base/time.h"
#include "tests/fuzz/input_listener.h"
#include "tests/fuzz/threads.h"

using namespace vantrel::base;
using vantrel::fuzz::InputListener;

namespace {

// What the handler serves for the current input.
struct Stored {
  std::string content;
  Time modtime;
  std::string etag;
  bool pieces = false;  // read through a ReadAt that gives at most 7 bytes at a time
  bool typed = false;   // the handler sets a Content-Type
  bool served = false;  // set by the handler
};

std::mutex g_mu;
Stored g_stored;  // guarded by g_mu

void Serve(http::ResponseWriter& w, http::Request& r) {
  Stored s;
  {
    std::lock_guard lk(g_mu);
    g_stored.served = true;
    s = g_stored;
  }
  if (!s.etag.empty()) w.header().Set("Etag", s.etag);
  if (s.typed) w.header().Set("Content-Type", "text/plain; charset=utf-8");
  if (!s.pieces) {
    http::ServeContent(w, r, s.modtime, s.content);
    return;
  }
  http::ServeContent(
      w, r, s.modtime, s.content.size(),
      [&](std::span<uint8_t> p, uint64_t offset) -> Result<size_t> {
        if (offset >= s.content.size()) return 0;
        const size_t n = std::min<uint64_t>({p.size(), s.content.size() - offset, uint64_t{7}});
        std::memcpy(p.data(), s.content.data() + offset, n);
        return n;
      });
}

struct Harness {
  std::shared_ptr<http::Server> server;
  std::shared_ptr<InputListener> listener = std::make_shared<InputListener>();
  Harness() {
    http::ServerOptions opts;
    opts.read_timeout = std::chrono::seconds(5);
    opts.write_timeout = std::chrono::seconds(5);
    server = http::Server::New(Serve, opts);
    Go("fuzz serve", [s = server, l = listener] { (void)s->Serve(l); });
  }
};

void CheckRanges(std::string_view header, uint64_t size) {
  auto ranges = http::ParseRange(header, size);
  if (!ranges) return;
  for (const http::ByteRange& r : *ranges) {
    if (r.length == 0 || r.start >= size || r.length > size - r.start) std::abort();
  }
}

// "bytes first-last/size": the bytes named, checked against the content.
bool ReadContentRange(std::string_view text, uint64_t size, uint64_t* first, uint64_t* last) {
  unsigned long long a, b, n;
  char tail;
  if (std::sscanf(std::string(text).c_str(), "bytes %llu-%llu/%llu%c", &a, &b, &n, &tail) != 3) {
    return false;
  }
  *first = a;
  *last = b;
  return n == size && a <= b && b < size;
}

void CheckMultipart(std::string_view body, std::string_view ctype, const Stored& s) {
  constexpr std::string_view kType = "multipart/byteranges; boundary=";
  if (!ctype.starts_with(kType)) std::abort();
  const std::string delimiter = "--" + std::string(ctype.substr(kType.size()));
  size_t parts = 0;
  size_t at = 0;
  while (true) {
    if (body.substr(at).starts_with("\r\n")) at += 2;
    if (!body.substr(at).starts_with(delimiter)) std::abort();
    at += delimiter.size();
    if (body.substr(at) == "--\r\n") break;
    const size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string_view::npos) std::abort();
    const std::string_view head = body.substr(at, head_end - at);
    constexpr std::string_view kRange = "\r\nContent-Range: ";
    const size_t r = head.find(kRange);
    if (r == std::string_view::npos) std::abort();
    const std::string_view range =
        head.substr(r + kRange.size(), head.find("\r\n", r + 2) - r - kRange.size());
    uint64_t first, last;
    if (!ReadContentRange(range, s.content.size(), &first, &last)) std::abort();
    at = head_end + 4;
    const uint64_t n = last - first + 1;
    if (body.substr(at, n) != std::string_view(s.content).substr(first, n)) std::abort();
    at += n;
    ++parts;
  }
  if (parts < 2) std::abort();
}

void CheckAnswer(const http::Response& resp, std::string_view body, std::string_view method,
                 const Stored& s) {
  const bool head = method == "HEAD";
  if (!head && resp.content_length >= 0 &&
      static_cast<uint64_t>(resp.content_length) != body.size()) {
    std::abort();
  }
  switch (resp.status) {
    case 200:
      if (resp.content_length != static_cast<int64_t>(s.content.size())) std::abort();
      if (!head && body != s.content) std::abort();
      break;
    case 206: {
      const std::string range = resp.header.Get("Content-Range");
      if (range.empty()) {
        if (!head) CheckMultipart(body, resp.header.Get("Content-Type"), s);
        break;
      }
      uint64_t first, last;
      if (!ReadContentRange(range, s.content.size(), &first, &last)) std::abort();
      if (resp.content_length != static_cast<int64_t>(last - first + 1)) std::abort();
      if (!head && body != std::string_view(s.content).substr(first, last - first + 1)) {
        std::abort();
      }
      break;
    }
    case 304:
    case 412:
      if (!body.empty()) std::abort();
      break;
    case 416: {
      const std::string range = resp.header.Get("Content-Range");
      if (!range.empty() && range != "bytes */" + std::to_string(s.content.size())) std::abort();
      break;
    }
    default:
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* h = new Harness;
  if (size < 2) return 0;
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "GET"};
  static constexpr size_t kSizes[] = {0, 1, 2, 10, 100, 1000, 5000, 70000};
  static constexpr std::string_view kTags[] = {"", "\"v1\"", "W/\"v1\"", "\"x\""};
  const uint8_t pick = data[0];
  const std::string_view method = kMethods[pick & 3];
  Stored s;
  s.content.resize(kSizes[(pick >> 2) & 7]);
  for (size_t i = 0; i < s.content.size(); ++i) s.content[i] = static_cast<char>(i * 31 + 7);
  if (pick & 0x20) s.modtime = *ParseRFC3339("2024-05-06T07:08:09Z");
  s.etag = kTags[(pick >> 6) & 3];
  s.pieces = data[1] & 1;
  s.typed = data[1] & 2;
  {
    std::lock_guard lk(g_mu);
    g_stored = s;
  }

  // The header lines, one per line of the input, with no line that would end the head early.
  std::string request = std::string(method) + " /file HTTP/1.1\r\nHost: fuzz\r\n";
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string line(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::erase(line, '\r');
    if (line.empty()) continue;
    request += line + "\r\n";
    const std::string_view whole = line;
    const size_t colon = whole.find(':');
    const std::string_view value =
        colon == std::string_view::npos ? whole : text::TrimSpace(whole.substr(colon + 1));
    for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{100}, ~uint64_t{0}}) {
      CheckRanges(value, n);
    }
  }
  request += "Connection: close\r\n\r\n";

  const size_t threads = vantrel::fuzz::ThreadCount();
  auto pair = net::SocketPair();
  if (!pair) return 0;
  auto [client, served] = std::move(*pair);
  h->listener->Hand(served);
  (void)client->SetDeadline(RealClock().Now() + std::chrono::seconds(10));
  (void)client->Write(request);
  auto raw = http::ReadResponse(client, method);
  if (raw) {
    auto body = http::ReadBody(raw->response);
    bool ran;
    {
      std::lock_guard lk(g_mu);
      ran = g_stored.served;
    }
    // A refused request (400) ends with the connection, which may cut its text short.
    if (!body) {
      if (ran) std::abort();
    } else if (ran) {
      CheckAnswer(raw->response, *body, method, s);
    }
  } else if (Is(raw.error(), net::kErrDeadlineExceeded)) {
    std::abort();
  }
  (void)client->Close();
  while (h->server->ConnCount() > 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  vantrel::fuzz::AwaitThreads(threads);
  return 0;
}
