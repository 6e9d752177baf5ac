// What the tools that act on another device share: the link to its session server for one call,
// the argument readers, and the tool bodies.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "internal/filesrpc/filesrpc.h"
#include "internal/vanmcp/server.h"

namespace vantrel::sessrpc {
class Client;
}

namespace vantrel::vanmcp {

// The wait of every session-server call but exec's, and of the screen tools.
inline constexpr base::Duration kSessWait = std::chrono::seconds(30);
inline constexpr base::Duration screenWait = kSessWait;
// The size of a terminal tab that vantrel_open opens.
inline constexpr int openCols = 120;
inline constexpr int openRows = 40;

// The text, or "?" when it is empty.
std::string orQ(std::string_view s);

// One door stream to a device's session server with a client on it, under a deadline. The stream
// closes when the deadline passes or the caller's context ends (which ends a waiting call), and
// when this is dropped.
class sessLink {
 public:
  static base::Result<std::unique_ptr<sessLink>> open(const base::Context& ctx, Server& s,
                                                      const screen::Device& d,
                                                      base::Duration wait);
  ~sessLink();
  // One request with one parameter (raw JSON); the link's or the far side's error as it came.
  base::Result<std::string> call(std::string_view method, const std::string& param);
  // Whether the deadline passed or the caller's context ended.
  bool late() const;
  // A failed call's text: late_text past the deadline, older_text when the far server does not
  // know the method, else the device's name and the error.
  base::Error classify(const base::Error& err, std::string_view method, const std::string& name,
                       std::string late_text, std::string older_text) const;

 private:
  sessLink() = default;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<sessrpc::Client> client_;
  std::function<bool()> stop_;
};

// open, call, and classify in one.
base::Result<std::string> sessCall(const base::Context& ctx, Server& s, const screen::Device& d,
                                   base::Duration wait, std::string_view method,
                                   const std::string& param, const std::string& late_text,
                                   const std::string& older_text);

// A number member held as the text the caller wrote (absent or null: left unset).
base::Error argNumber(std::string_view args, const base::json::OrderedJson& doc,
                      std::string_view key, std::optional<std::string>* out);
// A base-10 signed 64-bit whole number, the whole text.
bool wholeNumber(std::string_view text, int64_t* out);

base::Result<std::string> runExec(const base::Context& ctx, Server& s, std::string_view args);
base::Result<std::string> runSpawn(const base::Context& ctx, Server& s, const std::string& device,
                                   bool notify, base::json::OrderedJson req);
base::Result<std::string> runWatch(const base::Context& ctx, Server& s, std::string_view args);
base::Result<std::string> runOpen(const base::Context& ctx, Server& s, std::string_view args);

// The file tools.
struct fileArgs {
  std::string device;
  std::string path;
  std::string local_path;
  std::string remote_path;
  bool overwrite = false;
};
// The last element of a far path ("/" and "\" both separate).
std::string farBase(std::string_view far);
// A far path ending in a separator gets the name appended.
std::string farJoin(std::string_view far, std::string_view name);
base::Result<std::string> runLs(const base::Context& ctx, Server& s, std::string_view args);
base::Result<std::string> runSend(const base::Context& ctx, Server& s, std::string_view args);
base::Result<std::string> runFetch(const base::Context& ctx, Server& s, std::string_view args);

// The screen and input tools.
struct screenAnswer;
std::string windowsText(const std::string& device, const screenAnswer& a);
std::string captureText(const std::string& device, int64_t asked, const screenAnswer& a);
base::Result<std::vector<base::json::Json>> runScreen(const base::Context& ctx, Server& s,
                                                      std::string_view args);
base::Result<std::string> runInput(const base::Context& ctx, Server& s, std::string_view args);

}  // namespace vantrel::vanmcp
