// The file link's server side: one HTTP handler over the file server's socket with the RPC on
// /rpc, the server's own answer on /_hello, whole files on /file, folder watches on /watch
// (streams.h) and the file pages for every other path. Every path a call names passes the access
// check (scope.h) before anything touches the disk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/server.h"
#include "internal/fileshost/pages.h"
#include "internal/fileshost/preamble.h"
#include "internal/fileshost/rpc.h"
#include "internal/fileshost/scope.h"
#include "internal/localfs/localfs.h"

namespace vantrel::fileshost {

struct Options {
  // The folders the file pages offer.
  std::vector<Root> roots;
  // The pages' language and this device's name.
  std::function<std::string()> lang;
  std::function<std::string()> device;
  // This machine's places; absent: the machine's own.
  std::function<localfs::Places()> places;
  // Makes the program stop; absent when the server cannot be stopped this way.
  std::function<void()> quit;
  // Wraps the page handler (the program refreshes what the pages show with it); may be absent.
  std::function<base::http::Handler(base::http::Handler)> wrap_pages;
  // One log line; absent: nothing is logged.
  std::function<void(const std::string&)> logf;
  // Folders of the app itself, never offered.
  std::vector<std::string> private_dirs;
  // Times the upload gate and the spool's sweep; the real clock when null. (Slow bodies meet
  // the HTTP server's body floor, kBodyFloor, on the server's clock.)
  base::Clock* clock = nullptr;
};

// The answer of /_hello.
struct Hello {
  int64_t pid = 0;
  std::string version;
  std::string door;
};
std::string EncodeHello(const Hello& hello);
// As Go decodes it: members in any case, unknown ones ignored, a value of the wrong kind failing.
base::Result<Hello> DecodeHello(std::string_view text);

// The handler of the file server's socket. Building it checks the pages' folders and logs a
// failure; neither stops the server.
base::http::Handler Handler(Options options);

}  // namespace vantrel::fileshost
