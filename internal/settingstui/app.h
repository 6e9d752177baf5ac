// The settings terminal UI of `vantrel config`: one UI loop that owns all state (the latest status
// snapshot, a stack of pages, at most one question box and one input box, and a strip for the
// last failure), every daemon call run in the background within 30 s with its outcome posted
// back to the loop, and the pages drawn on a cell screen.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "internal/daemon/i18n/i18n.h"
#include "internal/daemon/ipc/snapshot.h"
#include "internal/daemon/screen/model.h"
#include "internal/tui/doors/doors.h"
#include "internal/tui/frame.h"
#include "internal/tui/orgwords/orgwords.h"
#include "internal/tui/pwform/pwform.h"
#include "internal/tui/styles.h"
#include "term/display/screen.h"

namespace vantrel::settingstui {

// The kind of a page of the stack.
enum screenKind : int {
  scrMain = 0,
  scrDetail = 1,
  scrExit = 2,
  scrSettings = 3,
  scrAccounts = 4,
  scrLogin = 5,
  scrOrg = 6,
  scrPassword = 7,
};

// One entry of the page stack.
struct Page {
  screenKind kind = scrMain;
  std::string cur;     // the key of the selected row; empty: none
  std::string device;  // the device a detail page shows
};

// A question box.
struct Modal {
  std::string q;     // the title
  std::string note;  // lines under it, split at "\n"
  std::vector<std::string> buttons;
  int focus = 0;
  std::function<void()> act;  // the first button's action when there is no acts list
  // One action per button; when present, even empty, act is not used.
  std::optional<std::vector<std::function<void()>>> acts;
  std::vector<std::string> qr;  // QR code lines under the note
};

// A one-field input box.
struct Form {
  std::string title;
  std::string label;
  std::string value;  // typed so far (UTF-8)
  std::function<void(const std::string&)> done;
};

// The state of the sign-in page. Its stops: 0 e-mail, 1 password, 2 device name (only when
// naming), then n the Log in button, n + 1 Cancel and n + 2 the Google button (only when google),
// n being the number of fields.
struct loginForm {
  std::string email;
  std::string password;  // shown only as one bullet per character
  std::string name;
  bool naming = false;  // the device-name field is shown
  int at = 0;           // the focused stop
  bool busy = false;    // a sign-in call is in flight: keys do nothing
  std::string err;      // the status line; empty for none
  bool google = false;  // the Google button is offered
  uint64_t flow = 0;    // the Google sign-in waited for; 0 when the daemon gave none
  std::string link;     // the address to open; non-empty exactly while a Google sign-in waits

  int fields() const { return naming ? 3 : 2; }
  int stops() const { return fields() + 2 + (google ? 1 : 0); }
};

// The state of the manage-organisation page.
struct orgPage {
  std::vector<client::JoinRequest> reqs;
  std::vector<client::JoinLink> links;
  std::string askedOrg;  // the current organisation at the last load
  int64_t askedN = 0;    // its waiting request count at the last load
  bool moved = false;    // the cursor was moved since the page opened
};

// The interrupt data that asks the loop to fetch the status again.
struct refresh {};

// The limit of every daemon call the UI starts, and of every refresh after the first.
inline constexpr base::Duration actionTimeout = std::chrono::seconds(30);
// The most attempts a detail page lists, and the cells a daemon line keeps in the verbose view.
inline constexpr int attemptsShown = 5;
inline constexpr int rawWidth = 64;
// Where the path column and the connected-for column begin on the main page.
inline constexpr int colPath = 17;
inline constexpr int colSince = 31;
// Where an account row's device name begins, and the width of a sign-in field with its blank.
inline constexpr int colAccName = 36;
inline constexpr int loginFieldWidth = 34;
// Where the role word of an organisation row begins, and a value on the manage page.
inline constexpr int colOrgRole = 36;
inline constexpr int colOrgValue = 16;

// The whole state of the UI. Every member is read and written on the UI loop only; background
// work reaches it through `post`.
class App {
 public:
  // An App on d with the app styles, the main page alone, the wall clock, and async and post
  // both running the function at once (so that page tests are synchronous).
  static std::unique_ptr<App> New(doors::Daemon& d);

  doors::Daemon* d = nullptr;
  tui::Styles st;
  ipc::Snapshot snap;
  std::vector<Page> stack;
  std::unique_ptr<Modal> modal;
  std::unique_ptr<Form> form;
  bool raw = false;
  std::string strip;
  std::function<base::Time()> now;
  std::function<void(std::function<void()>)> async;
  std::function<void(std::function<void()>)> post;
  bool quit = false;
  // Renames started from a detail page and not yet answered, old name to new: a refresh that
  // shows the new name before the answer comes keeps the page on the renamed device.
  std::map<std::string, std::string> renaming;
  loginForm login;  // the sign-in page
  orgPage org;      // the manage-organisation page
  pwform::Form pw;  // the password page

  // The loop's pieces.
  void Refresh(const base::Context& ctx);
  void Draw(display::Screen& screen);
  void Key(const display::KeyEvent& ev);
  void modalKey(const display::KeyEvent& ev);
  void formKey(const display::KeyEvent& ev);
  // Runs call in the background with a fresh 30 s context, then on the loop: the failure in the
  // strip, after (may be null) with the error, and a refresh within 30 s.
  void do_(std::function<base::Error(const base::Context&)> call,
           std::function<void(const base::Error&)> after);
  std::vector<tui::Key> fnKeys() const;

  // Catalogue texts in the snapshot's language; tx fills placeholders (of the key itself when
  // the catalogue has no text for it).
  std::string t(std::string_view key) const;
  std::string tx(std::string_view key, const i18n::Values& values) const;

  // Row functions every page shares.
  static std::string settle(const std::vector<std::string>& rows, const std::string& cur,
                            const std::function<bool(const std::string&)>& ok);
  static std::string move(const std::vector<std::string>& rows, const std::string& cur, int step,
                          const std::function<bool(const std::string&)>& ok);
  void row(tui::Frame& f, const std::string& text, bool sel, bool dim) const;
  // The first device of the snapshot with exactly this name; false and an empty device when
  // there is none.
  std::pair<screen::Device, bool> device(const std::string& name) const;
  bool signedOut() const;
  std::string lang() const;
  static bool isEnter(const display::KeyEvent& ev);
  static std::string trimDev(const std::string& key);

  // The main page.
  std::vector<std::string> mainRows() const;
  bool selectable(const std::string& key) const;
  void drawMain(tui::Frame& f, Page& p);
  void mainKey(const display::KeyEvent& ev, Page& p);
  std::string pathWord(const screen::Device& d) const;
  std::string ago(const screen::Device& d) const;
  std::string exitValue() const;

  // The device detail page and the device actions.
  void drawDetail(tui::Frame& f, Page& p);
  void detailBody(tui::Frame& f, const screen::Device& d) const;
  // The words of one attempt, and whether it is listed at all.
  std::pair<std::string, bool> attemptLine(const screen::Attempt& a) const;
  std::string seenAt(base::Time t) const;
  void deviceKey(const display::KeyEvent& ev, const screen::Device& d, bool detail);

  // The exit page.
  std::vector<std::string> exitRows() const;
  bool selectableExit(const std::string& key) const;

  // The settings page and the offers.
  std::vector<std::string> settingsRows() const;
  bool settableSettings(const std::string& key) const;
  std::string localUserNote() const;
  // Switches an offer of kind ("exit", "files", "sess") to on through change, asking first
  // (label_key names the offer) when switching off would cut off a device that uses it now.
  void offerSwitch(const std::string& kind, std::string_view label_key, bool on,
                   std::function<base::Error(const base::Context&)> change);

  // The exit page and the settings page.
  void drawExit(tui::Frame& f, Page& p);
  void exitKey(const display::KeyEvent& ev, Page& p);
  void drawSettings(tui::Frame& f, Page& p);
  void settingsKey(const display::KeyEvent& ev, Page& p);
  void askUpdate();

  // The accounts page.
  std::vector<std::string> accountRows() const;
  static bool selectableAccountRow(const std::string& row);
  bool isCurrent(const std::string& email) const;
  std::string nameIn(const std::string& email) const;
  bool canForget(const std::string& key) const;
  void drawAccounts(tui::Frame& f, Page& p);
  void accountsKey(const display::KeyEvent& ev, Page& p);

  // The sign-in page.
  loginForm newLoginForm() const;
  void drawLogin(tui::Frame& f);
  void loginKey(const display::KeyEvent& ev);
  void submitLogin();
  void startGoogle();
  void googleDone();
  void useGoogle(const std::string& email);
  void closeLogin();
  // Cancel or Esc: the page goes and the form is emptied.
  void leaveLogin();

  // The password page.
  void drawPassword(tui::Frame& f);
  void passwordKey(const display::KeyEvent& ev);
  void submitPassword();

  // Organisations: the block in use and its wording, the rows under the signed-in account, and
  // the runner of every organisation action.
  const screen::Orgs* orgs() const;
  orgwords::W ow() const;
  bool orgListed() const;
  std::optional<screen::Seat> currentSeat() const;
  bool isAdmin() const;
  std::string orgName(const std::string& name) const;
  std::string orgTwin(const screen::Seat& s) const;
  std::string orgLabel(const screen::Seat& s) const;
  std::string roleWord(const std::string& role) const;
  std::string requestsWord(int64_t n) const;
  std::string orgErr(std::string_view what, const base::Error& err) const;
  std::string orgLine() const;
  std::vector<std::string> orgRows() const;
  bool drawOrgRow(tui::Frame& f, const std::string& row, bool sel) const;
  void paint(tui::Frame& f, bool sel, const std::vector<tui::Seg>& segs) const;
  bool orgEnter(const std::string& row);
  void askMove(const screen::Seat& seat);
  void peekJoin(const std::string& pasted);
  void orgDo(std::string what, std::function<base::Error(const base::Context&)> call,
             std::function<void(const base::Error&)> after);

  // The manage-organisation page.
  void loadOrg();
  void orgFollow();
  std::vector<std::string> orgPageRows() const;
  bool selectableOrgRow(const std::string& row) const;
  void drawOrg(tui::Frame& f, Page& p);
  void drawTop(tui::Frame& f);
  void orgKey(const display::KeyEvent& ev, Page& p);
  void askAnswer(const client::JoinRequest& r);
  void makeLink(const std::string& name, const std::string& role);

 private:
  friend void DetailBody(tui::Frame& f, const tui::Styles& st, std::string_view lang,
                         base::Time now, const screen::Device& d, bool raw);
  App() = default;
  // An App as New makes it, without a daemon.
  static std::unique_ptr<App> Bare();
};

// A name cut to n cells with "…" when it is wider.
std::string fit(std::string_view s, int n);
// The device's mark as the lists show it: this device a blank, a tunnel up as "◉".
std::string dot(const screen::Device& d);
// A tunnel is up to the device, or it is reached through another VPN.
bool connected(const screen::Device& d);

// The body of the detail page for a caller without an App (the device-and-file UI): texts in
// lang, times measured from now, the daemon's own lines when raw.
void DetailBody(tui::Frame& f, const tui::Styles& st, std::string_view lang, base::Time now,
                const screen::Device& d, bool raw);

// The whole UI on an initialised screen until the person quits or the screen ends; returns no
// error in every case. The caller finalises the screen.
base::Error Run(const base::Context& ctx, display::Screen& screen, doors::Daemon& d,
                const std::string& socket);

}  // namespace vantrel::settingstui
