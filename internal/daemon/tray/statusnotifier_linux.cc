#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/format.h"
#include "base/task.h"
#include "internal/daemon/tray/statusnotifier.h"

namespace vantrel::tray {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// A rebuild arrives as many calls; the layout is announced once they have stopped for this long.
constexpr uint64_t kLayoutSettleUsec = 20000;

// dbusmenu reads "_" as the mark of a mnemonic: a name such as "my_pc" keeps its underscore only
// when it is doubled.
std::string menuLabel(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

class StatusNotifier;

class SniItem final : public MenuItem {
 public:
  SniItem(std::weak_ptr<StatusNotifier> lib, int32_t id) : lib_(std::move(lib)), id_(id) {}
  void SetTitle(const std::string& title) override;
  void SetChecked(bool checked) override;
  void SetEnabled(bool enabled) override;
  std::shared_ptr<base::Chan<bool>> Clicks() override { return clicks_; }
  int32_t id() const { return id_; }
  const std::shared_ptr<base::Chan<bool>>& clicks() const { return clicks_; }

 private:
  std::weak_ptr<StatusNotifier> lib_;
  const int32_t id_;
  const std::shared_ptr<base::Chan<bool>> clicks_ = base::MakeChan<bool>(1);
};

// One menu node as the bus sees it; id 0 is the root.
struct Node {
  std::string label;
  bool separator = false;
  bool checkable = false;
  bool checked = false;
  bool enabled = true;
  int32_t parent = 0;
  std::vector<int32_t> children;
  std::shared_ptr<base::Chan<bool>> clicks;
};

struct Pixmap {
  int32_t size = 0;
  std::vector<uint8_t> argb;
};

class StatusNotifier final : public Library, public std::enable_shared_from_this<StatusNotifier> {
 public:
  explicit StatusNotifier(StatusNotifierOptions opts) : opts_(std::move(opts)) {
    efd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    nodes_[0] = Node{};
  }
  ~StatusNotifier() override {
    if (efd_ >= 0) close(efd_);
    for (auto& [id, n] : nodes_) {
      if (n.clicks) n.clicks->Close();
    }
  }

  void Run(std::function<void()> onReady, std::function<void()> onExit) override;
  void Quit() override {
    {
      std::lock_guard lk(mu_);
      quit_ = true;
    }
    kick();
  }
  void SetLeftClick(std::function<void()> fn) override {
    post([fn = std::move(fn)](StatusNotifier& s) { s.left_ = fn; });
  }
  void SetIcon(const Look& look, int frame) override {
    // Drawn here, on the caller's thread, so that the bus thread only sends.
    std::vector<Pixmap> pix{{16, ARGBAt(look, 16, frame)}, {32, ARGBAt(look, 32, frame)}};
    post([pix = std::move(pix)](StatusNotifier& s) {
      s.icon_ = pix;
      s.emit(kItemPath, kItemIface, "NewIcon");
    });
  }
  void SetTooltip(const std::string& text) override {
    post([text](StatusNotifier& s) {
      s.tip_ = text;
      s.emit(kItemPath, kItemIface, "NewToolTip");
    });
  }
  void ResetMenu() override {
    post([](StatusNotifier& s) {
      for (auto& [id, n] : s.nodes_) {
        if (n.clicks) n.clicks->Close();
      }
      s.nodes_.clear();
      s.nodes_[0] = Node{};
      s.layoutChanged();
    });
  }
  std::shared_ptr<MenuItem> AddItem(MenuItem* parent, const std::string& title,
                                    bool checked) override {
    auto item = std::make_shared<SniItem>(weak_from_this(), next_id_.fetch_add(1));
    Node n;
    n.label = title;
    n.checkable = checked;
    n.checked = checked;
    n.parent = parent ? static_cast<SniItem*>(parent)->id() : 0;
    n.clicks = item->clicks();
    add(item->id(), std::move(n));
    return item;
  }
  void AddSeparator(MenuItem* parent) override {
    Node n;
    n.separator = true;
    n.parent = parent ? static_cast<SniItem*>(parent)->id() : 0;
    add(next_id_.fetch_add(1), std::move(n));
  }

  // Runs fn on the loop thread; dropped once the loop has ended.
  void post(std::function<void(StatusNotifier&)> fn) {
    {
      std::lock_guard lk(mu_);
      if (ended_) return;
      ops_.push_back(std::move(fn));
    }
    kick();
  }

  // The loop thread's side of an item's setters.
  void setProp(int32_t id, std::function<void(Node&)> change, std::string name) {
    post([id, change = std::move(change), name = std::move(name)](StatusNotifier& s) {
      auto it = s.nodes_.find(id);
      if (it == s.nodes_.end()) return;
      change(it->second);
      if (name == "toggle-state") s.changed_[id].insert("toggle-type");
      s.changed_[id].insert(name);
    });
  }

 private:
  void kick() {
    const uint64_t one = 1;
    if (efd_ >= 0) (void)!write(efd_, &one, sizeof one);
  }
  void add(int32_t id, Node n) {
    post([id, n = std::move(n)](StatusNotifier& s) mutable {
      auto p = s.nodes_.find(n.parent);
      if (p == s.nodes_.end()) {
        if (n.clicks) n.clicks->Close();
        return;  // its parent went with a reset
      }
      p->second.children.push_back(id);
      s.nodes_[id] = std::move(n);
      s.layoutChanged();
    });
  }
  void logf(const std::string& line) {
    if (opts_.log) opts_.log(line);
  }

  void drain();
  void layoutChanged();
  void flushProps();
  void emit(const char* path, const char* iface, const char* member);
  void registerItem();
  bool open();
  void appendNode(sd_bus_message* m, int32_t id, int depth, const std::set<std::string>& names);
  int appendProps(sd_bus_message* m, int32_t id, const std::set<std::string>& names);

  // Bus callbacks; userdata is the StatusNotifier.
  static int onKick(sd_event_source*, int, uint32_t, void* u);
  static int onLayoutSettled(sd_event_source*, uint64_t, void* u);
  static int onWatcherOwner(sd_bus_message* m, void* u, sd_bus_error*);
  static int onRegistered(sd_bus_message* m, void* u, sd_bus_error*);
  static int getProp(sd_bus*, const char*, const char*, const char* prop, sd_bus_message* reply,
                     void* u, sd_bus_error*);
  static int menuProp(sd_bus*, const char*, const char*, const char* prop, sd_bus_message* reply,
                      void* u, sd_bus_error*);
  static int activate(sd_bus_message* m, void* u, sd_bus_error*);
  static int ignore(sd_bus_message* m, void* u, sd_bus_error*);
  static int getLayout(sd_bus_message* m, void* u, sd_bus_error* err);
  static int getGroupProperties(sd_bus_message* m, void* u, sd_bus_error* err);
  static int getProperty(sd_bus_message* m, void* u, sd_bus_error* err);
  static int event(sd_bus_message* m, void* u, sd_bus_error* err);
  static int eventGroup(sd_bus_message* m, void* u, sd_bus_error* err);
  static int aboutToShow(sd_bus_message* m, void* u, sd_bus_error* err);
  static int aboutToShowGroup(sd_bus_message* m, void* u, sd_bus_error* err);

  static const sd_bus_vtable kItemVtable[];
  static const sd_bus_vtable kMenuVtable[];

  const StatusNotifierOptions opts_;
  int efd_ = -1;
  std::atomic<int32_t> next_id_{1};

  std::mutex mu_;  // guards the three below
  std::vector<std::function<void(StatusNotifier&)>> ops_;
  bool quit_ = false;
  bool ended_ = false;

  // The loop thread's alone.
  sd_event* ev_ = nullptr;
  sd_bus* bus_ = nullptr;
  sd_event_source* settle_ = nullptr;
  std::string name_;
  std::function<void()> left_;
  std::vector<Pixmap> icon_;
  std::string tip_;
  std::map<int32_t, Node> nodes_;
  uint32_t revision_ = 1;
  bool layout_dirty_ = false;
  std::map<int32_t, std::set<std::string>> changed_;
};

void SniItem::SetTitle(const std::string& title) {
  if (auto l = lib_.lock())
    l->setProp(
        id_, [title](Node& n) { n.label = title; }, "label");
}
void SniItem::SetChecked(bool checked) {
  if (auto l = lib_.lock()) {
    l->setProp(
        id_,
        [checked](Node& n) {
          n.checked = checked;
          n.checkable = n.checkable || checked;
        },
        "toggle-state");
  }
}
void SniItem::SetEnabled(bool enabled) {
  if (auto l = lib_.lock())
    l->setProp(
        id_, [enabled](Node& n) { n.enabled = enabled; }, "enabled");
}

const sd_bus_vtable StatusNotifier::kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", getProp, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", getProp, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", getProp, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", getProp, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ItemIsMenu", "b", getProp, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", getProp, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", getProp, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", getProp, 0, SD_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", getProp, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
    SD_BUS_METHOD("Activate", "ii", "", activate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", ignore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ContextMenu", "ii", "", ignore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", ignore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable StatusNotifier::kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", menuProp, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", menuProp, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", menuProp, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", menuProp, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", getLayout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", getGroupProperties,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", getProperty, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", event, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", eventGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", aboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", aboutToShowGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

bool StatusNotifier::open() {
  int r = 0;
  if (opts_.bus_address.empty()) {
    r = sd_bus_open_user(&bus_);
  } else {
    r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, opts_.bus_address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
  }
  if (r < 0) {
    logf(base::Sprintf("tray: no session bus: %s", strerror(-r)));
    bus_ = sd_bus_unref(bus_);
    return false;
  }
  (void)sd_bus_attach_event(bus_, ev_, SD_EVENT_PRIORITY_NORMAL);
  name_ = base::Sprintf("org.kde.StatusNotifierItem-%d-1", static_cast<int64_t>(getpid()));
  if ((r = sd_bus_request_name(bus_, name_.c_str(), 0)) < 0) {
    logf(base::Sprintf("tray: could not take the name %s: %s", name_, strerror(-r)));
  }
  (void)sd_bus_add_object_vtable(bus_, nullptr, kItemPath, kItemIface, kItemVtable, this);
  (void)sd_bus_add_object_vtable(bus_, nullptr, kMenuPath, kMenuIface, kMenuVtable, this);
  // A panel that restarts brings a new watcher, which knows nothing of us: register again.
  (void)sd_bus_match_signal(bus_, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "NameOwnerChanged", onWatcherOwner, this);
  registerItem();
  return true;
}

void StatusNotifier::registerItem() {
  int r = sd_bus_call_method_async(bus_, nullptr, kWatcher, kWatcherPath, kWatcher,
                                   "RegisterStatusNotifierItem", onRegistered, this, "s",
                                   name_.c_str());
  if (r < 0) logf(base::Sprintf("tray: could not ask the watcher: %s", strerror(-r)));
}

int StatusNotifier::onRegistered(sd_bus_message* m, void* u, sd_bus_error*) {
  auto* s = static_cast<StatusNotifier*>(u);
  if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
    // No watcher yet is common at log-in; its arrival brings the registration.
    s->logf(base::Sprintf("tray: the watcher did not take the icon: %s",
                          e->message ? e->message : e->name));
  }
  return 0;
}

int StatusNotifier::onWatcherOwner(sd_bus_message* m, void* u, sd_bus_error*) {
  auto* s = static_cast<StatusNotifier*>(u);
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  if (std::strcmp(name, kWatcher) == 0 && new_owner[0] != '\0') s->registerItem();
  return 0;
}

void StatusNotifier::Run(std::function<void()> onReady, std::function<void()> onExit) {
  {
    std::lock_guard lk(mu_);
    if (quit_) {
      ended_ = true;
      return;
    }
  }
  if (sd_event_new(&ev_) < 0 || efd_ < 0) {
    logf("tray: could not make the event loop");
    std::lock_guard lk(mu_);
    ended_ = true;
    return;
  }
  (void)sd_event_add_io(ev_, nullptr, efd_, EPOLLIN, onKick, this);
  (void)open();  // without a bus the loop still serves Quit, and the driver runs
  onReady();
  drain();
  (void)sd_event_loop(ev_);
  onExit();
  {
    std::lock_guard lk(mu_);
    ended_ = true;
    ops_.clear();
  }
  settle_ = sd_event_source_unref(settle_);
  if (bus_) {
    (void)sd_bus_flush(bus_);
    bus_ = sd_bus_flush_close_unref(bus_);
  }
  ev_ = sd_event_unref(ev_);
}

int StatusNotifier::onKick(sd_event_source*, int fd, uint32_t, void* u) {
  uint64_t n;
  (void)!read(fd, &n, sizeof n);
  static_cast<StatusNotifier*>(u)->drain();
  return 0;
}

void StatusNotifier::drain() {
  std::vector<std::function<void(StatusNotifier&)>> ops;
  bool quit;
  {
    std::lock_guard lk(mu_);
    ops.swap(ops_);
    quit = quit_;
  }
  for (auto& op : ops) op(*this);
  flushProps();
  if (quit) sd_event_exit(ev_, 0);
}

void StatusNotifier::emit(const char* path, const char* iface, const char* member) {
  if (bus_) (void)sd_bus_emit_signal(bus_, path, iface, member, "");
}

void StatusNotifier::layoutChanged() {
  layout_dirty_ = true;
  changed_.clear();
  const uint64_t due = [&] {
    uint64_t now = 0;
    (void)sd_event_now(ev_, CLOCK_MONOTONIC, &now);
    return now + kLayoutSettleUsec;
  }();
  if (settle_) {
    (void)sd_event_source_set_time(settle_, due);
    (void)sd_event_source_set_enabled(settle_, SD_EVENT_ONESHOT);
  } else {
    // An accuracy of 1 µs: the default would let sd-event put the signal off by up to 250 ms.
    (void)sd_event_add_time(ev_, &settle_, CLOCK_MONOTONIC, due, 1, onLayoutSettled, this);
  }
}

int StatusNotifier::onLayoutSettled(sd_event_source*, uint64_t, void* u) {
  auto* s = static_cast<StatusNotifier*>(u);
  s->layout_dirty_ = false;
  s->revision_++;
  if (s->bus_) {
    (void)sd_bus_emit_signal(s->bus_, kMenuPath, kMenuIface, "LayoutUpdated", "ui", s->revision_,
                             int32_t{0});
  }
  return 0;
}

// Properties changed in place, in one signal; a pending layout change covers them instead.
void StatusNotifier::flushProps() {
  if (layout_dirty_ || changed_.empty()) {
    changed_.clear();
    return;
  }
  if (!bus_) {
    changed_.clear();
    return;
  }
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_signal(bus_, &m, kMenuPath, kMenuIface, "ItemsPropertiesUpdated") < 0) {
    return;
  }
  (void)sd_bus_message_open_container(m, 'a', "(ia{sv})");
  for (const auto& [id, names] : changed_) {
    (void)sd_bus_message_open_container(m, 'r', "ia{sv}");
    (void)sd_bus_message_append(m, "i", id);
    (void)appendProps(m, id, names);
    (void)sd_bus_message_close_container(m);
  }
  (void)sd_bus_message_close_container(m);
  (void)sd_bus_message_append(m, "a(ias)", 0);
  (void)sd_bus_send(bus_, m, nullptr);
  sd_bus_message_unref(m);
  changed_.clear();
}

// The item's properties as a{sv}; only those in names when names is not empty.
int StatusNotifier::appendProps(sd_bus_message* m, int32_t id, const std::set<std::string>& names) {
  const Node& n = nodes_.at(id);
  auto want = [&](const char* p) { return names.empty() || names.contains(p); };
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r < 0) return r;
  auto str = [&](const char* key, const std::string& v) {
    if (want(key)) (void)sd_bus_message_append(m, "{sv}", key, "s", v.c_str());
  };
  if (id == 0 || !n.children.empty()) str("children-display", "submenu");
  if (n.separator) {
    str("type", "separator");
  } else if (id != 0) {
    str("label", menuLabel(n.label));
    if (want("enabled")) (void)sd_bus_message_append(m, "{sv}", "enabled", "b", n.enabled ? 1 : 0);
    if (n.checkable) {
      str("toggle-type", "checkmark");
      if (want("toggle-state")) {
        (void)sd_bus_message_append(m, "{sv}", "toggle-state", "i", n.checked ? 1 : 0);
      }
    }
  }
  return sd_bus_message_close_container(m);
}

void StatusNotifier::appendNode(sd_bus_message* m, int32_t id, int depth,
                                const std::set<std::string>& names) {
  (void)sd_bus_message_open_container(m, 'r', "ia{sv}av");
  (void)sd_bus_message_append(m, "i", id);
  (void)appendProps(m, id, names);
  (void)sd_bus_message_open_container(m, 'a', "v");
  if (depth != 0) {
    for (int32_t kid : nodes_.at(id).children) {
      (void)sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
      appendNode(m, kid, depth < 0 ? -1 : depth - 1, names);
      (void)sd_bus_message_close_container(m);
    }
  }
  (void)sd_bus_message_close_container(m);
  (void)sd_bus_message_close_container(m);
}

int readNames(sd_bus_message* m, std::set<std::string>* names) {
  char** strv = nullptr;
  int r = sd_bus_message_read_strv(m, &strv);
  if (r < 0) return r;
  for (char** p = strv; p && *p; ++p) {
    names->insert(*p);
    free(*p);
  }
  free(strv);
  return 0;
}

int StatusNotifier::getLayout(sd_bus_message* m, void* u, sd_bus_error* err) {
  auto* s = static_cast<StatusNotifier*>(u);
  int32_t parent = 0, depth = -1;
  int r = sd_bus_message_read(m, "ii", &parent, &depth);
  if (r < 0) return r;
  std::set<std::string> names;
  if ((r = readNames(m, &names)) < 0) return r;
  if (!s->nodes_.contains(parent)) {
    return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", parent);
  }
  sd_bus_message* reply = nullptr;
  if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
  (void)sd_bus_message_append(reply, "u", s->revision_);
  s->appendNode(reply, parent, depth, names);
  r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int StatusNotifier::getGroupProperties(sd_bus_message* m, void* u, sd_bus_error*) {
  auto* s = static_cast<StatusNotifier*>(u);
  const int32_t* ids = nullptr;
  size_t size = 0;
  int r = sd_bus_message_read_array(m, 'i', reinterpret_cast<const void**>(&ids), &size);
  if (r < 0) return r;
  std::vector<int32_t> want(ids, ids + size / sizeof(int32_t));
  std::set<std::string> names;
  if ((r = readNames(m, &names)) < 0) return r;
  if (want.empty()) {
    for (const auto& [id, n] : s->nodes_) want.push_back(id);
  }
  sd_bus_message* reply = nullptr;
  if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
  (void)sd_bus_message_open_container(reply, 'a', "(ia{sv})");
  for (int32_t id : want) {
    if (!s->nodes_.contains(id)) continue;
    (void)sd_bus_message_open_container(reply, 'r', "ia{sv}");
    (void)sd_bus_message_append(reply, "i", id);
    (void)s->appendProps(reply, id, names);
    (void)sd_bus_message_close_container(reply);
  }
  (void)sd_bus_message_close_container(reply);
  r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int StatusNotifier::getProperty(sd_bus_message* m, void* u, sd_bus_error* err) {
  auto* s = static_cast<StatusNotifier*>(u);
  int32_t id = 0;
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &name);
  if (r < 0) return r;
  auto it = s->nodes_.find(id);
  if (it == s->nodes_.end()) {
    return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", id);
  }
  const Node& n = it->second;
  const std::string p = name;
  if (p == "label") return sd_bus_reply_method_return(m, "v", "s", menuLabel(n.label).c_str());
  if (p == "enabled") return sd_bus_reply_method_return(m, "v", "b", n.enabled ? 1 : 0);
  if (p == "toggle-state" && n.checkable) {
    return sd_bus_reply_method_return(m, "v", "i", n.checked ? 1 : 0);
  }
  if (p == "toggle-type" && n.checkable)
    return sd_bus_reply_method_return(m, "v", "s", "checkmark");
  if (p == "type" && n.separator) return sd_bus_reply_method_return(m, "v", "s", "separator");
  return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "menu item %d has no %s", id, name);
}

// A click is put into the item's queue without waiting; the driver's watcher runs it.
int StatusNotifier::event(sd_bus_message* m, void* u, sd_bus_error* err) {
  auto* s = static_cast<StatusNotifier*>(u);
  int32_t id = 0;
  const char* what = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &what);
  if (r < 0) return r;
  auto it = s->nodes_.find(id);
  if (it == s->nodes_.end()) {
    return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", id);
  }
  if (std::strcmp(what, "clicked") == 0 && it->second.clicks) {
    (void)it->second.clicks->TrySend(true);
  }
  return sd_bus_reply_method_return(m, "");
}

int StatusNotifier::eventGroup(sd_bus_message* m, void* u, sd_bus_error*) {
  auto* s = static_cast<StatusNotifier*>(u);
  std::vector<int32_t> missing;
  int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
    int32_t id = 0;
    const char* what = nullptr;
    if ((r = sd_bus_message_read(m, "is", &id, &what)) < 0) return r;
    if ((r = sd_bus_message_skip(m, "vu")) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    auto it = s->nodes_.find(id);
    if (it == s->nodes_.end()) {
      missing.push_back(id);
    } else if (std::strcmp(what, "clicked") == 0 && it->second.clicks) {
      (void)it->second.clicks->TrySend(true);
    }
  }
  if (r < 0) return r;
  (void)sd_bus_message_exit_container(m);
  sd_bus_message* reply = nullptr;
  if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
  (void)sd_bus_message_append_array(reply, 'i', missing.data(), missing.size() * sizeof(int32_t));
  r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// The menu is always up to date: nothing to do before it shows.
int StatusNotifier::aboutToShow(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "b", 0);
}

int StatusNotifier::aboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "aiai", 0, 0);
}

int StatusNotifier::activate(sd_bus_message* m, void* u, sd_bus_error*) {
  auto* s = static_cast<StatusNotifier*>(u);
  int r = sd_bus_reply_method_return(m, "");
  // On a task of its own, so that the bus never waits for the app to open.
  if (s->left_) base::Go("tray left click", s->left_);
  return r;
}

int StatusNotifier::ignore(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "");
}

int StatusNotifier::menuProp(sd_bus*, const char*, const char*, const char* prop,
                             sd_bus_message* reply, void*, sd_bus_error*) {
  const std::string p = prop;
  if (p == "Version") return sd_bus_message_append(reply, "u", uint32_t{3});
  if (p == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
  if (p == "Status") return sd_bus_message_append(reply, "s", "normal");
  return sd_bus_message_append(reply, "as", 0);
}

int StatusNotifier::getProp(sd_bus*, const char*, const char*, const char* prop,
                            sd_bus_message* reply, void* u, sd_bus_error*) {
  auto* s = static_cast<StatusNotifier*>(u);
  const std::string p = prop;
  if (p == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
  if (p == "Id") return sd_bus_message_append(reply, "s", "vantrel");
  if (p == "Title") return sd_bus_message_append(reply, "s", "Vantrel");
  if (p == "Status") return sd_bus_message_append(reply, "s", "Active");
  if (p == "ItemIsMenu") return sd_bus_message_append(reply, "b", 0);
  if (p == "Menu") return sd_bus_message_append(reply, "o", kMenuPath);
  if (p == "IconName") return sd_bus_message_append(reply, "s", "");
  auto pixmaps = [&](const std::vector<Pixmap>& pix) {
    int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
    for (const Pixmap& px : pix) {
      if (r < 0) return r;
      (void)sd_bus_message_open_container(reply, 'r', "iiay");
      (void)sd_bus_message_append(reply, "ii", px.size, px.size);
      (void)sd_bus_message_append_array(reply, 'y', px.argb.data(), px.argb.size());
      r = sd_bus_message_close_container(reply);
    }
    return r < 0 ? r : sd_bus_message_close_container(reply);
  };
  if (p == "IconPixmap") return pixmaps(s->icon_);
  // ToolTip: icon name, icon pixmaps, title, description.
  int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
  if (r < 0) return r;
  (void)sd_bus_message_append(reply, "s", "");
  (void)pixmaps({});
  (void)sd_bus_message_append(reply, "ss", s->tip_.c_str(), "");
  return sd_bus_message_close_container(reply);
}

}  // namespace

std::shared_ptr<Library> NewStatusNotifier(StatusNotifierOptions opts) {
  return std::make_shared<StatusNotifier>(std::move(opts));
}

}  // namespace vantrel::tray
