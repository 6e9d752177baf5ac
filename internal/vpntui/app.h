// The device-and-file terminal UI of `vantrel vpn` (one file pane) and `vantrel file` (two): one
// record, App, owned by one UI task that draws, reads the terminal's events and reacts to them.
// Daemon calls run on background tasks with values captured at their start and hand their
// results back to the UI task as posted functions.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "internal/across/across.h"
#include "internal/daemon/i18n/i18n.h"
#include "internal/daemon/ipc/snapshot.h"
#include "internal/localfs/localfs.h"
#include "internal/tui/doors/doors.h"
#include "internal/tui/frame.h"
#include "internal/tui/orgwords/orgwords.h"
#include "internal/tui/pwform/pwform.h"
#include "internal/tui/styles.h"
#include "term/display/screen.h"

namespace vantrel::vpntui {

using ScreenKind = int;
inline constexpr ScreenKind scrMain = 0;
inline constexpr ScreenKind scrSettings = 1;
inline constexpr ScreenKind scrDetail = 2;
inline constexpr ScreenKind scrLogin = 3;
inline constexpr ScreenKind scrOrg = 4;
inline constexpr ScreenKind scrPassword = 5;

using Focus = int;
inline constexpr Focus onTree = 0;
inline constexpr Focus onFiles = 1;

// The limit of every daemon call that doCall starts and of every refresh after a change notice
// or an action.
inline constexpr base::Duration actionTimeout = std::chrono::seconds(30);

// Layout of the main screen.
inline constexpr int wideCols = 120;  // two panes narrower than this use their narrow columns
inline constexpr int foldCols = 100;  // two panes narrower than this cannot have the tree beside
inline constexpr int tooNarrow = 60;  // two panes narrower than this show only a message
inline constexpr int treeWidth = 30;  // widest tree column
inline constexpr int treeHead = 3;    // rows above the first tree line

// The payload of an interrupt that asks the event loop for a refresh.
struct refresh {};

// Where the key bar goes: first column, row and width.
struct keyRow {
  int x = 0;
  int y = 0;
  int w = 0;
};

// One menu entry.
struct Item {
  std::string label;
  bool can = false;
  std::function<void()> act;
};

// A list of actions in a box.
struct Menu {
  std::string title;
  std::string note;
  std::vector<Item> items;
  int cur = 0;
  bool beside = false;  // right of the tree, level with the tree cursor
  bool above = false;   // over the tree column, just above the bottom band
  bool under = false;   // right of the tree, near the top
};

// A question with buttons. Of pick, acts and act only the first that is set is used.
struct Modal {
  std::string q;
  std::string note;
  std::vector<std::string> lines;
  std::vector<std::string> buttons;
  int focus = 0;
  std::function<void()> act;
  std::function<void(int)> pick;
  std::vector<std::function<void()>> acts;
  std::vector<std::string> qr;
};

// A one-field form.
struct Form {
  std::string title;
  std::string label;
  std::string value;
  std::function<void(const std::string&)> done;
};

// One file pane: one folder of one device.
struct pane {
  std::string dev;                      // device name; "" until a device is opened
  std::string id;                       // "local" for this device, else its device id
  std::optional<localfs::Listing> list;  // the last listing received
  std::vector<localfs::Entry> rows;     // its entries as shown
  int cur = 0;                          // over the display rows
  int top = 0;                          // first display row drawn
  std::map<std::string, bool> marks;    // marked entries by name
  bool loading = false;
  std::string err;  // why the last listing failed
  int seq = 0;      // the latest listing request
  std::map<std::string, std::string> where;  // the last folder shown, by device name

  // A listing of a folder below a root: display row 0 is the way up.
  bool up() const;
  // Display rows.
  int count() const;
  // The entry under the cursor; null on the way up or in an empty pane.
  const localfs::Entry* entry() const;
};

// Whether a path is a root: "/" or a drive such as "C:\".
bool isRoot(std::string_view path);

// The file access of the UI by device id ("local" for this machine). Called from background
// tasks only.
class Files {
 public:
  virtual ~Files() = default;
  virtual across::Ran Carry(const base::Context& ctx, const across::Job& job,
                            across::Pusher* p) = 0;
  virtual base::Error Delete(const base::Context& ctx, const std::string& dev,
                             const std::vector<std::string>& paths, bool permanent) = 0;
  virtual base::Result<localfs::Listing> List(const base::Context& ctx, const std::string& dev,
                                              const std::string& path,
                                              const std::string& base) = 0;
  // The name of the folder made.
  virtual base::Result<std::string> Mkdir(const base::Context& ctx, const std::string& dev,
                                          const std::string& dir, const std::string& name) = 0;
  virtual base::Result<localfs::Places> Places(const base::Context& ctx,
                                               const std::string& device_id) = 0;
  // The file's bytes; a file larger than max fails.
  virtual base::Result<std::string> Read(const base::Context& ctx, const std::string& dev,
                                         const std::string& path, int64_t max) = 0;
  // The new name.
  virtual base::Result<std::string> Rename(const base::Context& ctx, const std::string& dev,
                                           const std::string& path, const std::string& name) = 0;
};

// The file access of a UI whose daemon listens on sock: "local" in this process, other devices
// through their door "files".
std::shared_ptr<Files> newSocketFiles(const std::string& sock);
// This machine's file at path, when it is a regular file of at most max bytes.
base::Result<std::string> readLocal(const std::string& path, int64_t max);

// The layout of one pane row, in columns.
struct columns {
  int w = 0;
  int name = 0;
  int ext = 7;
  int size = 8;
  int date = 11;
  int g1 = 1;
  int g2 = 1;
  int g3 = 2;
  std::string line(std::string_view mark, std::string_view name, std::string_view ext,
                   std::string_view size, std::string_view date) const;
};
inline constexpr int nameMax = 40;
columns columnsFor(int w);
// Size text: B, K, M, G, T.
std::string human(int64_t n);
// Date text of Unix seconds, as seen from now.
std::string stamp(int64_t unix, base::Time now);
// The longest end of s at most n columns wide.
std::string tail(std::string_view s, int n);
// (stem, extension without the dot).
std::pair<std::string, std::string> splitExt(std::string_view name);
// A byte count for the count line: "%d k" or "%.1f M".
std::string kfmt(int64_t b);
// Whether the command line takes the (trimmed) text as a path.
bool looksPath(std::string_view v);

// One row of the key help; an empty key is a blank row.
struct helpRow {
  std::string key;
  std::string word;
};

// One line of the device tree.
struct treeLine {
  screen::Device dev;
  char kind = ' ';  // 'd' device, 'p' place, ' ' blank spacer, '-' rule
  localfs::Place place;
  std::string key() const;
};

// Row keys of the head and exit rows.
inline const std::string kHeadKey = std::string(1, '\0') + "head";
inline const std::string kExitKey = std::string(1, '\0') + "exit";

std::string placeKey(std::string_view device, std::string_view path);
std::pair<std::string, std::string> splitPlace(std::string_view key);
bool isPlace(std::string_view key);
// The text when it fits in width columns, else cut to width - 1 and "…"; empty under 2.
std::string fit(std::string_view text, int width);
// width blanks in style from (x, y).
void fill(display::Screen& s, int x, int y, int width, const display::Style& style);
// "▀" width times on row 0: the lower half of row 0 takes the colour of a lit row below it.
void lightUp(display::Screen& s, int x0, int width, const display::Color& color,
             const tui::Styles& st);
// A message centred in a block of `body` rows from row y0.
void centred(display::Screen& s, const std::string& text, int x0, int w, int y0, int body,
             const display::Style& style);
// The device's mark in the tree and the status line.
std::string dot(const screen::Device& d);

// The screens of later work that are stand-ins here (their state only).
struct Clip;
struct Carrying;
struct Search;
struct Renaming;
struct Asking;
struct Viewing;
struct searchRow;
// The manage-organisation page: the lists last fetched and what they were fetched for.
struct orgPage {
  std::vector<client::JoinRequest> reqs;
  std::vector<client::JoinLink> links;
  std::string askedOrg;  // the current organisation at the last load
  int64_t askedN = 0;    // its waiting-request count at the last load
  bool moved = false;    // the person moved the cursor since the page opened
};

// The login form. The password is never shown and is emptied whenever the form is cleared.
struct loginForm {
  std::string email;
  std::string password;
  std::string name;
  bool naming = false;  // the name field is shown (a first sign-in)
  int at = 0;           // the focused stop: the fields, then Log in, Cancel and Google
  bool busy = false;
  std::string err;
  bool google = false;
  uint64_t flow = 0;  // the Google flow waited for; 0 when none was given
  std::string link;   // the address that finishes a Google sign-in; set while waiting
  ScreenKind from = scrMain;

  int fields() const { return naming ? 3 : 2; }
  // The text field under the focus, or null on a button.
  std::string* loginField();
};
struct colSort {
  std::string key = "name";
  int dir = 1;
};
// The rows to show: hidden entries dropped, the rest sorted.
std::vector<localfs::Entry> shown(const std::vector<localfs::Entry>& entries, const colSort& by);
void sortRows(std::vector<localfs::Entry>& rows, const colSort& by);

// The one state record of the UI. Only the UI task reads or writes it.
struct App {
  // Made by New: no file service, and work runs at once on the calling task.
  static std::unique_ptr<App> New(doors::Daemon& d);

  doors::Daemon* d = nullptr;
  tui::Styles st;
  ipc::Snapshot snap;
  ScreenKind scr = scrMain;
  Focus focus = onTree;
  std::string treeCur;
  int treeTop = 0;
  int curY = -1;
  std::shared_ptr<Files> files;
  std::map<std::string, bool> unfolded;
  std::map<std::string, std::shared_ptr<localfs::Places>> places;
  bool two = false;
  std::array<pane, 2> panes;
  pane* fp = nullptr;
  bool hide = false;
  bool over = false;
  bool treeOn = false;
  bool wide = false;
  bool cols2 = false;
  std::shared_ptr<Clip> clip;
  std::shared_ptr<Carrying> carry;
  std::shared_ptr<Search> search;
  std::shared_ptr<Renaming> ren;
  std::shared_ptr<Asking> ask;
  bool help = false;
  std::shared_ptr<Viewing> view;
  std::u32string cmd;
  bool cmdOn = false;
  colSort sorting;
  int filesRowsH = 0;
  std::string setCur;
  orgPage org;
  std::string orgCur;
  std::string detail;
  bool raw = false;
  std::string myIP;
  bool measuring = false;
  std::shared_ptr<Menu> menu;
  std::shared_ptr<Modal> modal;
  std::shared_ptr<Form> form;
  loginForm login;
  pwform::Form pw;
  std::string strip;
  keyRow bar;
  std::function<base::Time()> now;
  std::function<void(std::function<void()>)> async;
  std::function<void(std::function<void()>)> post;
  bool quit = false;

  // The clock that limits daemon calls and refreshes (tests put a virtual one in).
  base::Clock* clock = &base::RealClock();
  // The daemon as background calls hold it: they may outlive the UI, so they keep it alive.
  std::shared_ptr<doors::Daemon> dShared;

  // --- State, start-up and the event loop ------------------------------------------------------
  void Refresh(const base::Context& ctx);
  // Runs the daemon call f off the UI task with a fresh 30-second limit; then, on the UI task,
  // shows a failure, calls after with the error and refreshes.
  void doCall(std::function<base::Error(const base::Context&, doors::Daemon&)> f,
              std::function<void(const base::Error&)> after = nullptr);
  std::string t(std::string_view key) const;
  std::string tx(std::string_view key, const i18n::Values& vals) const;
  void Draw(display::Screen& s);
  std::string stripText() const;
  bool running() const;
  bool signedOut() const;
  screen::Device self() const;
  std::pair<screen::Device, bool> device(std::string_view name) const;

  // --- Keys and boxes ----------------------------------------------------------------------------
  void Key(const display::KeyEvent& ev);
  void menuKey(const display::KeyEvent& ev);
  void modalKey(const display::KeyEvent& ev);
  void formKey(const display::KeyEvent& ev);
  void drawMenu(display::Screen& s);
  void drawModal(display::Screen& s);
  void drawForm(display::Screen& s);

  // --- Device menu and exit chooser --------------------------------------------------------------
  std::string pathLine(const screen::Device& d) const;
  void openDeviceMenu(const std::string& name);
  void askRename(const std::string& name);
  void askDelete(const std::string& name);
  void openExit();

  // --- Main screen -------------------------------------------------------------------------------
  std::vector<tui::Key> drawMain(display::Screen& s);
  void drawStatus(display::Screen& s, int y, int w);
  void drawStopped(display::Screen& s, int y0, int w, int h);
  void drawTree(display::Screen& s, int w, int h);
  void drawHead(display::Screen& s, int w, bool lit);
  void drawExitRow(display::Screen& s, int y, int w);
  void bandHalves(display::Screen& s, int tw, int w, int h);
  std::vector<treeLine> treeLines() const;
  std::vector<std::string> cursorRows() const;
  void settleTree();
  std::string exitValue() const;
  std::string word(const screen::Device& d) const;
  std::pair<display::Style, display::Style> barStyles() const;
  display::Style unfocused() const;
  void mute(display::Screen& s) const;
  std::vector<treeLine> shortcutLines(const screen::Device& d) const;

  // --- Main-screen keys --------------------------------------------------------------------------
  void mainKey(const display::KeyEvent& ev);
  std::vector<tui::Key> filesKeys(bool boxed) const;
  void tab(bool back);
  void connect(const std::string& name);
  void fold(const std::string& name);
  void unfold(const screen::Device& d);
  void engineSwitch();

  // --- Settings screen ---------------------------------------------------------------------------
  // The area a boxed screen is centred in: above the key bar when the bar is wide, else none.
  tui::Area boxArea() const;
  std::vector<std::string> accounts() const;
  int emailCol() const;
  std::string nameIn(const std::string& email) const;
  std::vector<std::string> settingsRows() const;
  bool settable(const std::string& row) const;
  std::vector<std::string> settleSettings();
  void drawSettings(display::Screen& s);
  void settingsKey(const display::KeyEvent& ev);
  void settingsEnter();
  void offerSwitch(const std::string& kind, const std::string& word, bool on,
                   std::function<base::Error(const base::Context&, doors::Daemon&, bool)> set);
  void askUpdate();
  void showInfo();
  void measureIP();
  std::string ipLine(const base::Error& err, const ipc::AddressReport& r) const;
  // Opens the login screen, which returns to the screen it was opened from.
  void openLogin();

  // --- Device detail and password screens --------------------------------------------------------
  std::vector<tui::Key> drawDetail(display::Screen& s);
  void detailKey(const display::KeyEvent& ev);
  void drawPassword(display::Screen& s);
  void passwordKey(const display::KeyEvent& ev);
  void submitPassword();

  // --- Login screen ------------------------------------------------------------------------------
  loginForm newLoginForm() const;
  void closeLogin();
  void drawLogin(display::Screen& s);
  void loginKey(const display::KeyEvent& ev);
  void submitLogin();
  void startGoogle();
  // Follows a Google sign-in that is waited for; called after every snapshot fetched.
  void googleDone();
  void useGoogle(const std::string& email);

  // --- Organisations: the settings rows and the manage page --------------------------------------
  bool orgsPresent() const;
  orgwords::W ow() const;
  std::vector<std::string> orgRows() const;
  void drawOrgSetRow(tui::Frame& f, const std::string& row, bool sel) const;
  void orgSetEnter(const std::string& row);
  void askMove(const screen::Seat& seat);
  void peekJoin(const std::string& pasted);
  // Runs one organisation call as doCall does, with a failure worded for the operation what.
  void orgDo(std::string what, std::function<base::Error(const base::Context&, doors::Daemon&)> call,
             std::function<void(const base::Error&)> after = nullptr);
  void loadOrg();
  // Reloads the manage page when the snapshot shows another organisation or request count.
  void orgFollow();
  std::vector<std::string> orgPageRows() const;
  bool orgSelectable(const std::string& row) const;
  std::vector<std::string> settleOrg();
  void drawOrg(display::Screen& s);
  void orgKey(const display::KeyEvent& ev);
  void askAnswer(const client::JoinRequest& r);
  void makeLink(const std::string& name, const std::string& role);

  // --- File panes --------------------------------------------------------------------------------
  // The text shown for a failed file operation.
  std::string filesWhy(const base::Error& err) const;
  void showFiles(const screen::Device& d);
  void showFilesAt(const std::string& path, const screen::Device& d);
  void openPlace(const std::string& name, const std::string& path);
  void pickDevice(const std::string& name);
  void pickDeviceAt(const std::string& name, const std::string& path);
  void openDevPick();
  void listIn(pane* p, const std::string& path, const std::string& base, const std::string& land,
              bool soft);
  void listFiles(pane* p, const std::string& path, const std::string& base);
  void listAt(pane* p, const std::string& path, const std::string& base, const std::string& land);
  void listFilesSoft(pane* p, const std::string& path, const std::string& base);
  void relistAt(const std::string& name, const std::string& folder, const std::string& land);
  void filesUp();
  void filesKey(const display::KeyEvent& ev);
  void sortBy(const std::string& key);
  static std::pair<std::string, bool> ctrlSortKey(const display::KeyEvent& ev);
  void newFolder();

  // --- Pane drawing ------------------------------------------------------------------------------
  void drawPanes(display::Screen& s, int x0, int w, int h);
  void drawFiles(display::Screen& s, pane& p, int x0, int w, int h);
  void drawRows(display::Screen& s, pane& p, bool lit, int x0, int w, int y0, int h);
  columns columnsAt(int w) const;
  std::string head(const columns& c) const;
  std::string colWord(std::string_view key) const;

  // --- Command line, count line and key help -----------------------------------------------------
  void cmdOpen(char32_t first);
  void cmdClose();
  bool cmdKey(const display::KeyEvent& ev);
  void goByPath(const std::string& raw);
  void drawCmd(display::Screen& s, int x0, int w, int y);
  std::string footOf(const pane& p) const;
  void drawCount(display::Screen& s, const pane& p, int x0, int w, int y);
  std::vector<helpRow> helpRows() const;
  void drawHelp(display::Screen& s);

  // --- Viewer ------------------------------------------------------------------------------------
  void viewStart();
  void drawView(display::Screen& s, int x0, int w, int y0, int h);
  std::string viewHead() const;
  void viewKey(const display::KeyEvent& ev);

  // --- Copy and move -----------------------------------------------------------------------------
  std::vector<std::string> picked() const;
  bool canDrop() const;
  pane& other();
  void carryKey(bool move);
  std::vector<tui::Key> carryKeys() const;
  bool carryEsc();
  void pickUp(bool move);
  void putDown();
  void askCarry(bool move);
  void askKey(const display::KeyEvent& ev);
  void askCommit();
  void drawAsk(display::Screen& s);
  bool startCarry(const Clip& c, const std::string& to, const std::string& dst);
  std::string carryText() const;
  void askClash(std::shared_ptr<Carrying> cr, const across::Clash& c);
  std::string clashFacts(int64_t size, int64_t mtime) const;

  // --- Delete ------------------------------------------------------------------------------------
  void deleteKey(bool permanent);
  std::string landAfter(const std::vector<std::string>& names) const;
  void runDelete(const std::string& dev, const std::string& id, const std::string& folder,
                 const std::vector<std::string>& paths, bool permanent, const std::string& land);

  // --- Rename ------------------------------------------------------------------------------------
  void renameStart();
  void renameKey(const display::KeyEvent& ev);
  void renameCommit();

  // --- Quick search ------------------------------------------------------------------------------
  bool searchOpen(const std::string& q);
  bool searchKey(const display::KeyEvent& ev);
  void searchType(const std::string& q);
  std::vector<searchRow> searchRows(Focus where) const;
  std::vector<searchRow> searchMatch(Focus where, const std::string& q) const;
  std::string searchCur(Focus where) const;
  void searchSeat(Focus where, const std::string& key);
  void drawSearch(display::Screen& s, int x0, int y, int w);

 private:
  void thicken(display::Screen& s, const std::vector<treeLine>& lines, int i, int y, int w, int h);
  void foldTree();
  void treeKey(const display::KeyEvent& ev);
};

// The UI on s, which the caller has opened and initialised and finalises afterwards: one pane
// (Run) or two (RunFiles). Returns when the person quits or the terminal stops delivering
// events; always with no error.
base::Error Run(const base::Context& ctx, display::Screen& s, doors::Daemon& d,
                const std::string& sock);
base::Error RunFiles(const base::Context& ctx, display::Screen& s, doors::Daemon& d,
                     const std::string& sock);

}  // namespace vantrel::vpntui
