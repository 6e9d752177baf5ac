// The name-resolution rules: the stand-in over a temporary rule store and resolver file, and the
// resolved back end against a resolve1 of the test's own on a private bus.
#include "internal/daemon/plumbing/names.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "base/random.h"
#include "base/text.h"
#include "internal/daemon/plumbing/private_bus_test.h"

namespace vantrel::plumbing {
namespace {

namespace fs = std::filesystem;
using base::net::IP;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

const IP kServer = IP::V4(198, 18, 0, 2);
constexpr const char* kDomain = "vantrel.internal";
// Ends without a line feed, so that a restore that adds or drops one shows.
constexpr std::string_view kOriginal =
    "# written by the DHCP client\nnameserver 192.0.2.53\nnameserver 2001:db8::53\n"
    "options edns0";
// The same while a catch-all stands: its servers held.
const std::string kHeld = "# written by the DHCP client\n" + std::string(kHeldMark) +
                          "nameserver 192.0.2.53\n" + std::string(kHeldMark) +
                          "nameserver 2001:db8::53\noptions edns0";

std::string Read(const fs::path& p) {
  base::Result<std::string> r = base::ReadFile(p.string());
  return r ? *r : "<" + r.error().Message() + ">";
}

void Write(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

class StandIn : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("names_test." + base::RandomHex(4));
    fs::create_directories(dir_);
    root_ = dir_ / "state";
    resolv_ = dir_ / "resolv.conf";
    Write(resolv_, kOriginal);
    NameRulesOptions options;
    options.root = root_.string();
    options.resolver_file = resolv_.string();
    rules_ = NewFileNameRules(options);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Base() const { return root_ / "DnsPolicyConfig"; }
  std::vector<fs::path> RuleFolders() const {
    std::vector<fs::path> out;
    if (!fs::exists(Base())) return out;
    for (const auto& e : fs::directory_iterator(Base())) out.push_back(e.path());
    return out;
  }
  std::string SearchList() const { return Read(root_ / "SearchList"); }
  void SetSearchList(std::string_view text) {
    fs::create_directories(root_);
    Write(root_ / "SearchList", text);
  }
  std::string Block(std::vector<std::string> lines) const {
    std::string out = std::string(kBlockBegin) + "\n";
    for (const std::string& l : lines) out += l + "\n";
    return out + std::string(kBlockEnd) + "\n";
  }

  const base::Context ctx_;
  fs::path dir_, root_, resolv_;
  std::shared_ptr<NameRules> rules_;
};

TEST_F(StandIn, SearchListCases) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // the stored list; none: no store at all
    std::string after;
    std::string search_line;
  };
  const Case cases[] = {
      {"no list yet", std::nullopt, "vantrel.internal", "search vantrel.internal"},
      {"domain joins at the end", "a.example", "a.example,vantrel.internal",
       "search a.example vantrel.internal"},
      {"other letter case ends as given, at the end", "VANTREL.Internal,b.example",
       "b.example,vantrel.internal", "search b.example vantrel.internal"},
      {"comma and space split three", "a.example, b.example, c.example",
       "a.example,b.example,c.example,vantrel.internal",
       "search a.example b.example c.example vantrel.internal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    Write(resolv_, kOriginal);
    if (c.before) SetSearchList(*c.before);
    // Twice: the second call replaces the first rule and leaves the suffix once.
    ASSERT_FALSE(rules_->Resolver(ctx_, "vantrel0", kDomain, kServer));
    ASSERT_FALSE(rules_->Resolver(ctx_, "vantrel0", kDomain, kServer));
    EXPECT_EQ(SearchList(), c.after);
    ASSERT_EQ(RuleFolders().size(), 1u);
    EXPECT_EQ(Read(resolv_),
              Block({"nameserver 198.18.0.2", c.search_line}) + std::string(kOriginal));
  }
}

TEST_F(StandIn, ARuleHoldsItsSevenValuesUnderAFreshGUID) {
  ASSERT_FALSE(rules_->Resolver(ctx_, "vantrel0", kDomain, kServer));
  std::vector<fs::path> rules = RuleFolders();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_THAT(rules[0].filename().string(),
              testing::MatchesRegex("\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                    "[0-9A-F]{12}\\}"));
  const std::map<std::string, std::string> want = {
      {"GenericDNSServers", "198.18.0.2"},
      {"ConfigOptions", "8"},
      {"Version", "2"},
      {"Comment", ""},
      {"DisplayName", ""},
      {"IPSECCARestriction", ""},
      {"Name", ".vantrel.internal\n"},
  };
  std::map<std::string, std::string> got;
  for (const auto& e : fs::directory_iterator(rules[0])) {
    got[e.path().filename().string()] = Read(e.path());
  }
  EXPECT_EQ(got, want);

  // Another GUID every time.
  ASSERT_FALSE(rules_->Resolver(ctx_, "vantrel0", kDomain, kServer));
  ASSERT_EQ(RuleFolders().size(), 1u);
  EXPECT_NE(RuleFolders()[0], rules[0]);
}

TEST_F(StandIn, TheBlockComesAndGoesAndTheRestStaysByteForByte) {
  ASSERT_FALSE(rules_->Resolver(ctx_, "vantrel0", kDomain, kServer));
  ASSERT_FALSE(rules_->CatchAll(ctx_, "vantrel0", kDomain, kServer, true));
  // One server however many rules send names to it; while the catch-all stands the file's own
  // servers are held, so that no resolver falls back to them.
  EXPECT_EQ(Read(resolv_), Block({"nameserver 198.18.0.2", "search vantrel.internal"}) + kHeld);
  EXPECT_THAT(rules_->ServersOutside(),
              ElementsAre(IP::V4(192, 0, 2, 53), *IP::Parse("2001:db8::53")));

  ASSERT_FALSE(rules_->CatchAll(ctx_, "vantrel0", kDomain, kServer, false));
  EXPECT_EQ(Read(resolv_),
            Block({"nameserver 198.18.0.2", "search vantrel.internal"}) + std::string(kOriginal));
  EXPECT_EQ(RuleFolders().size(), 1u);
  ASSERT_FALSE(rules_->ForgetResolver(ctx_, "vantrel0", kDomain));
  EXPECT_EQ(Read(resolv_), kOriginal);
  EXPECT_THAT(RuleFolders(), IsEmpty());
  EXPECT_EQ(SearchList(), "");
  EXPECT_THAT(rules_->ServersOutside(), IsEmpty());
  EXPECT_FALSE(fs::exists(root_ / "ServersOutside"));
}

TEST_F(StandIn, AnOldBlockAnywhereIsReplacedAndOthersLinesKept) {
  // As a crashed run could have left it, after something else put a line above it.
  const std::string other = "# added by hand\n";
  Write(resolv_, other + Block({"nameserver 198.18.0.9"}) + std::string(kOriginal));
  ASSERT_FALSE(rules_->CatchAll(ctx_, "vantrel0", kDomain, kServer, true));
  EXPECT_EQ(Read(resolv_), Block({"nameserver 198.18.0.2"}) + other + kHeld);
  EXPECT_EQ(rules_->ForgetCatchAll(ctx_).value_or(-1), 1);
  EXPECT_EQ(Read(resolv_), other + std::string(kOriginal));

  // A crashed run's held servers come back with its catch-all taken back.
  Write(resolv_, Block({"nameserver 198.18.0.2"}) + kHeld);
  EXPECT_EQ(rules_->ForgetCatchAll(ctx_).value_or(-1), 0);
  EXPECT_EQ(Read(resolv_), kOriginal);

  // A begin mark without its end: nothing tells where the daemon's lines stop.
  const std::string broken = std::string(kBlockBegin) + "\nnameserver 198.18.0.2\n";
  Write(resolv_, broken);
  base::Error err = rules_->CatchAll(ctx_, "vantrel0", kDomain, kServer, true);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("never closes them"));
  EXPECT_EQ(Read(resolv_), broken);
  EXPECT_THAT(RuleFolders(), IsEmpty());
}

TEST_F(StandIn, EmptyMachine) {
  ASSERT_FALSE(rules_->ForgetResolver(ctx_, "vantrel0", kDomain));
  EXPECT_EQ(Read(resolv_), kOriginal);
  // The unchanged (empty) list is written back.
  EXPECT_EQ(SearchList(), "");

  fs::remove_all(root_);
  base::Result<int> n = rules_->ForgetCatchAll(ctx_);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 0);
  EXPECT_FALSE(rules_->CatchAll(ctx_, "vantrel0", kDomain, kServer, false));
  EXPECT_EQ(Read(resolv_), kOriginal);
}

TEST_F(StandIn, RulesThatCannotBeReadAreLeftAlone) {
  ASSERT_FALSE(rules_->CatchAll(ctx_, "vantrel0", kDomain, kServer, true));
  // Not a folder; a folder without "Name"; a person's rule for another namespace; a rule whose
  // names include the catch-all's among others.
  Write(Base() / "{00000000-0000-4000-8000-000000000001}", "?");
  fs::create_directories(Base() / "{00000000-0000-4000-8000-000000000002}");
  Write(Base() / "{00000000-0000-4000-8000-000000000002}" / "GenericDNSServers", "192.0.2.1");
  fs::create_directories(Base() / "{00000000-0000-4000-8000-000000000003}");
  Write(Base() / "{00000000-0000-4000-8000-000000000003}" / "Name", ".corp.example\n");
  fs::create_directories(Base() / "{00000000-0000-4000-8000-000000000004}");
  Write(Base() / "{00000000-0000-4000-8000-000000000004}" / "Name", ".corp.example\n.\n");

  base::Result<int> n = rules_->ForgetCatchAll(ctx_);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2);
  std::vector<std::string> left;
  for (const fs::path& p : RuleFolders()) left.push_back(p.filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ElementsAre("{00000000-0000-4000-8000-000000000001}",
                                "{00000000-0000-4000-8000-000000000002}",
                                "{00000000-0000-4000-8000-000000000003}"));
}

TEST_F(StandIn, APartlyWrittenRuleIsRemovedAgain) {
  // Files may hold one byte: the server's value and the name cannot be written, the others can.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  rlimit before;
  getrlimit(RLIMIT_FSIZE, &before);
  rlimit one = before;
  one.rlim_cur = 1;
  setrlimit(RLIMIT_FSIZE, &one);
  base::Error err = rules_->CatchAll(ctx_, "vantrel0", kDomain, kServer, true);
  setrlimit(RLIMIT_FSIZE, &before);
  sigaction(SIGXFSZ, &old, nullptr);

  ASSERT_TRUE(err);
  const std::string text = err.Message();
  EXPECT_THAT(text, testing::StartsWith("plumbing: writing name rule: "));
  EXPECT_THAT(text, HasSubstr("GenericDNSServers"));
  EXPECT_THAT(text, HasSubstr("Name"));
  EXPECT_THAT(text, testing::Not(HasSubstr("ConfigOptions")));
  EXPECT_THAT(RuleFolders(), IsEmpty());
  EXPECT_EQ(Read(resolv_), kOriginal);
}

TEST_F(StandIn, ASymlinkedResolverFileIsRefused) {
  const fs::path target = dir_ / "managed-elsewhere.conf";
  Write(target, kOriginal);
  fs::remove(resolv_);
  fs::create_symlink(target, resolv_);

  base::Error err = rules_->Resolver(ctx_, "vantrel0", kDomain, kServer);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("is a symbolic link to " + target.string()));
  // Nothing stays stored that the file does not carry.
  EXPECT_THAT(RuleFolders(), IsEmpty());
  EXPECT_EQ(SearchList(), "");
  EXPECT_EQ(Read(target), kOriginal);
  EXPECT_TRUE(fs::is_symlink(resolv_));
  EXPECT_TRUE(rules_->CatchAll(ctx_, "vantrel0", kDomain, kServer, true));
  // Taking back what is not there needs nothing of the file.
  EXPECT_FALSE(rules_->ForgetResolver(ctx_, "vantrel0", kDomain));
  EXPECT_FALSE(rules_->CatchAll(ctx_, "vantrel0", kDomain, kServer, false));
}

TEST_F(StandIn, AResolverFileThatIsAMountPointIsWrittenInPlace) {
  const fs::path source = dir_ / "mounted.conf";
  Write(source, kOriginal);
  if (getuid() != 0 || mount(source.c_str(), resolv_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount a file here";
  }
  struct Unmount {
    fs::path p;
    ~Unmount() { umount2(p.c_str(), MNT_DETACH); }
  } unmount{resolv_};

  ASSERT_FALSE(rules_->Resolver(ctx_, "vantrel0", kDomain, kServer));
  const std::string with_block =
      Block({"nameserver 198.18.0.2", "search vantrel.internal"}) + std::string(kOriginal);
  EXPECT_EQ(Read(resolv_), with_block);
  // The mounted file itself changed: nothing was renamed over the mount.
  EXPECT_EQ(Read(source), with_block);
  ASSERT_FALSE(rules_->ForgetResolver(ctx_, "vantrel0", kDomain));
  EXPECT_EQ(Read(source), kOriginal);
}

TEST_F(StandIn, ConcurrentChangesLoseNothing) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      const std::string domain = "d" + std::to_string(i) + ".example";
      for (int k = 0; k < 5; ++k) {
        EXPECT_FALSE(rules_->Resolver(ctx_, "vantrel0", domain, kServer));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(RuleFolders().size(), 4u);
  std::vector<std::string> list = SplitSearchList(SearchList());
  std::sort(list.begin(), list.end());
  EXPECT_THAT(list, ElementsAre("d0.example", "d1.example", "d2.example", "d3.example"));
  EXPECT_THAT(Read(resolv_), HasSubstr("\nsearch "));
}

// ---- resolved ----

// What resolve1 keeps of a link.
struct Link {
  std::vector<std::string> dns;
  std::vector<std::pair<std::string, bool>> domains;
  bool default_route = false;
};

// A resolve1 that knows the machine's links, keeps what it is told and logs every change.
class FakeResolved {
 public:
  bool Start(const std::string& address) {
    return service_.Start(address, "org.freedesktop.resolve1", [this](sd_bus* bus) {
      return sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/resolve1",
                                      "org.freedesktop.resolve1.Manager", kManager, this) >= 0 &&
             sd_bus_add_fallback_vtable(bus, nullptr, "/org/freedesktop/resolve1/link",
                                        "org.freedesktop.resolve1.Link", kLinkVtable, nullptr,
                                        this) >= 0;
    });
  }

  std::vector<std::string> TakeCalls() {
    std::lock_guard lk(mu_);
    return std::exchange(calls_, {});
  }
  void SetLink(int index, Link link) {
    std::lock_guard lk(mu_);
    links_[index] = std::move(link);
  }
  Link GetLinkState(int index) {
    std::lock_guard lk(mu_);
    return links_[index];
  }
  std::atomic<bool> fail{false};

 private:
  static FakeResolved* Self(void* u) { return static_cast<FakeResolved*>(u); }

  bool Known(int index) {
    for (unsigned i : KnownIndexes()) {
      if (static_cast<int>(i) == index) return true;
    }
    return false;
  }
  static std::vector<unsigned> KnownIndexes() {
    std::vector<unsigned> out;
    struct if_nameindex* ifs = if_nameindex();
    for (struct if_nameindex* i = ifs; i && i->if_index != 0; ++i) out.push_back(i->if_index);
    if (ifs) if_freenameindex(ifs);
    return out;
  }

  // Checks the link and the fail switch; logs the call.
  int Enter(sd_bus_error* e, int index, const std::string& call) {
    if (!Known(index)) {
      return sd_bus_error_setf(e, "org.freedesktop.resolve1.NoSuchLink", "Link %d not known",
                               index);
    }
    if (fail) return sd_bus_error_setf(e, "org.freedesktop.DBus.Error.AccessDenied", "refused");
    std::lock_guard lk(mu_);
    calls_.push_back(call);
    return 0;
  }

  static int GetLink(sd_bus_message* m, void* u, sd_bus_error* e) {
    int index = 0;
    if (sd_bus_message_read(m, "i", &index) < 0) return -EINVAL;
    if (!Self(u)->Known(index)) {
      return sd_bus_error_setf(e, "org.freedesktop.resolve1.NoSuchLink", "Link %d not known",
                               index);
    }
    char* path = nullptr;
    sd_bus_path_encode("/org/freedesktop/resolve1/link", std::to_string(index).c_str(), &path);
    int r = sd_bus_reply_method_return(m, "o", path);
    free(path);
    return r;
  }

  static int SetLinkDNS(sd_bus_message* m, void* u, sd_bus_error* e) {
    int index = 0;
    sd_bus_message_read(m, "i", &index);
    std::vector<std::string> servers;
    sd_bus_message_enter_container(m, 'a', "(iay)");
    while (sd_bus_message_enter_container(m, 'r', "iay") > 0) {
      int family = 0;
      const void* bytes = nullptr;
      size_t n = 0;
      sd_bus_message_read(m, "i", &family);
      sd_bus_message_read_array(m, 'y', &bytes, &n);
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(family, bytes, text, sizeof text);
      servers.emplace_back(text);
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    std::string call = "SetLinkDNS " + std::to_string(index);
    for (const std::string& s : servers) call += " " + s;
    if (int r = Self(u)->Enter(e, index, call); r < 0) return r;
    {
      std::lock_guard lk(Self(u)->mu_);
      Self(u)->links_[index].dns = servers;
    }
    return sd_bus_reply_method_return(m, "");
  }

  static int SetLinkDomains(sd_bus_message* m, void* u, sd_bus_error* e) {
    int index = 0;
    sd_bus_message_read(m, "i", &index);
    std::vector<std::pair<std::string, bool>> domains;
    sd_bus_message_enter_container(m, 'a', "(sb)");
    const char* name = nullptr;
    int routing = 0;
    while (sd_bus_message_read(m, "(sb)", &name, &routing) > 0) {
      domains.emplace_back(name, routing != 0);
    }
    sd_bus_message_exit_container(m);
    std::string call = "SetLinkDomains " + std::to_string(index);
    for (const auto& [n, r] : domains) call += " " + std::string(r ? "~" : "") + n;
    if (int r = Self(u)->Enter(e, index, call); r < 0) return r;
    {
      std::lock_guard lk(Self(u)->mu_);
      Self(u)->links_[index].domains = domains;
    }
    return sd_bus_reply_method_return(m, "");
  }

  static int SetLinkDefaultRoute(sd_bus_message* m, void* u, sd_bus_error* e) {
    int index = 0, on = 0;
    sd_bus_message_read(m, "ib", &index, &on);
    if (int r = Self(u)->Enter(
            e, index, "SetLinkDefaultRoute " + std::to_string(index) + (on ? " yes" : " no"));
        r < 0) {
      return r;
    }
    {
      std::lock_guard lk(Self(u)->mu_);
      Self(u)->links_[index].default_route = on != 0;
    }
    return sd_bus_reply_method_return(m, "");
  }

  static int FlushCaches(sd_bus_message* m, void* u, sd_bus_error* e) {
    if (Self(u)->fail) {
      return sd_bus_error_setf(e, "org.freedesktop.DBus.Error.AccessDenied", "refused");
    }
    {
      std::lock_guard lk(Self(u)->mu_);
      Self(u)->calls_.push_back("FlushCaches");
    }
    return sd_bus_reply_method_return(m, "");
  }

  static int LinkIndexOf(const char* path) {
    char* id = nullptr;
    if (sd_bus_path_decode(path, "/org/freedesktop/resolve1/link", &id) <= 0) return -1;
    int index = atoi(id);
    free(id);
    return index;
  }

  static int GetDomains(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply,
                        void* u, sd_bus_error*) {
    Link link = Self(u)->GetLinkState(LinkIndexOf(path));
    int r = sd_bus_message_open_container(reply, 'a', "(sb)");
    for (const auto& [n, routing] : link.domains) {
      if (r >= 0) r = sd_bus_message_append(reply, "(sb)", n.c_str(), routing ? 1 : 0);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }

  static inline const sd_bus_vtable kManager[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetLink", "i", "o", GetLink, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", SetLinkDNS, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", SetLinkDomains, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", SetLinkDefaultRoute,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("FlushCaches", "", "", FlushCaches, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };
  static inline const sd_bus_vtable kLinkVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("Domains", "a(sb)", GetDomains, 0, 0),
      SD_BUS_VTABLE_END,
  };

  bustest::Service service_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<int, Link> links_;
};

class Resolved : public testing::Test {
 protected:
  void SetUp() override {
    address_ = bus_.Start();
    if (address_.empty()) GTEST_SKIP() << "no dbus-daemon to play the system bus";
    ASSERT_TRUE(resolved_.Start(address_));
    lo_ = static_cast<int>(if_nametoindex("lo"));
    ASSERT_GT(lo_, 0);
    rules_ =
        NewResolvedNameRules({.bus_address = address_, .resolvectl = "/nonexistent/resolvectl"});
    ASSERT_NE(rules_, nullptr);
  }
  std::string L(std::string_view call) const {
    std::string s(call);
    size_t at = s.find(" LO");
    if (at != std::string::npos) s.replace(at, 3, " " + std::to_string(lo_));
    return s;
  }

  const base::Context ctx_;
  bustest::PrivateBus bus_;
  std::string address_;
  FakeResolved resolved_;
  int lo_ = 0;
  std::shared_ptr<NameRules> rules_;
};

TEST_F(Resolved, TheSplitRuleAndTheCatchAllOnAndOff) {
  // A search domain already on the link, and ours in other letter case.
  resolved_.SetLink(lo_,
                    {.dns = {}, .domains = {{"corp.example", false}, {"VANTREL.internal", false}}});
  ASSERT_FALSE(rules_->Resolver(ctx_, "lo", kDomain, kServer));
  EXPECT_THAT(resolved_.TakeCalls(),
              ElementsAre(L("SetLinkDNS LO 198.18.0.2"),
                          L("SetLinkDomains LO corp.example vantrel.internal")));

  ASSERT_FALSE(rules_->CatchAll(ctx_, "lo", kDomain, kServer, true));
  // No flush when it goes on.
  EXPECT_THAT(resolved_.TakeCalls(),
              ElementsAre(L("SetLinkDNS LO 198.18.0.2"),
                          L("SetLinkDomains LO corp.example vantrel.internal ~."),
                          L("SetLinkDefaultRoute LO yes")));

  // The split rule goes while the catch-all stays: the server stays with it.
  ASSERT_FALSE(rules_->ForgetResolver(ctx_, "lo", kDomain));
  EXPECT_THAT(resolved_.TakeCalls(), ElementsAre(L("SetLinkDomains LO corp.example ~.")));

  ASSERT_FALSE(rules_->CatchAll(ctx_, "lo", kDomain, kServer, false));
  EXPECT_THAT(resolved_.TakeCalls(), ElementsAre(L("SetLinkDomains LO corp.example"),
                                                 L("SetLinkDefaultRoute LO no"), "FlushCaches"));

  ASSERT_FALSE(rules_->Resolver(ctx_, "lo", kDomain, kServer));
  resolved_.TakeCalls();
  ASSERT_FALSE(rules_->ForgetResolver(ctx_, "lo", kDomain));
  EXPECT_THAT(resolved_.TakeCalls(),
              ElementsAre(L("SetLinkDomains LO corp.example"), L("SetLinkDNS LO")));
}

TEST_F(Resolved, ForgettingTheCatchAllCountsTheLinksThatHeldIt) {
  resolved_.SetLink(lo_, {.dns = {"198.18.0.2"},
                          .domains = {{"vantrel.internal", false}, {".", true}},
                          .default_route = true});
  base::Result<int> n = rules_->ForgetCatchAll(ctx_);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 1);
  EXPECT_THAT(resolved_.TakeCalls(), ElementsAre(L("SetLinkDomains LO vantrel.internal"),
                                                 L("SetLinkDefaultRoute LO no"), "FlushCaches"));
  n = rules_->ForgetCatchAll(ctx_);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_THAT(resolved_.TakeCalls(), IsEmpty());
}

TEST_F(Resolved, ALinkThatIsGoneTookItsRulesWithIt) {
  EXPECT_FALSE(rules_->ForgetResolver(ctx_, "nosuchlink0", kDomain));
  // The caches are emptied all the same.
  EXPECT_FALSE(rules_->CatchAll(ctx_, "nosuchlink0", kDomain, kServer, false));
  EXPECT_THAT(resolved_.TakeCalls(), ElementsAre("FlushCaches"));
  base::Error err = rules_->Resolver(ctx_, "nosuchlink0", kDomain, kServer);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("/nonexistent/resolvectl"));
}

// resolvectl does what the refused calls did: a script in its place logs its arguments and
// answers the domain listing.
TEST_F(Resolved, RefusedCallsFallBackToResolvectl) {
  const fs::path dir = fs::temp_directory_path() / ("resolvectl." + base::RandomHex(4));
  fs::create_directories(dir);
  const fs::path log = dir / "log";
  const fs::path script = dir / "resolvectl";
  Write(script, "#!/bin/sh\nprintf '%s|' \"$@\" >>\"" + log.string() + "\"\necho >>\"" +
                    log.string() +
                    "\"\nif [ \"$1\" = domain ] && [ $# -le 2 ]; then\n"
                    "  echo 'Global: example.net'\n  echo 'Link 1 (lo): corp.example ~.'\nfi\n");
  fs::permissions(script, fs::perms::owner_all);
  auto rules = NewResolvedNameRules({.bus_address = address_, .resolvectl = script.string()});
  resolved_.fail = true;

  ASSERT_FALSE(rules->Resolver(ctx_, "lo", kDomain, kServer));
  ASSERT_FALSE(rules->CatchAll(ctx_, "lo", kDomain, kServer, false));
  // resolved reports a catch-all on the link, and refuses to take it off.
  resolved_.SetLink(lo_, {.dns = {}, .domains = {{"corp.example", false}, {".", true}}});
  base::Result<int> n = rules->ForgetCatchAll(ctx_);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 1);
  ASSERT_FALSE(rules->ForgetResolver(ctx_, "lo", kDomain));
  std::vector<std::string> lines;
  std::istringstream in(Read(log));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_THAT(lines,
              ElementsAre(
                  // Resolver
                  "dns|lo|198.18.0.2|", "domain|lo|", "domain|lo|corp.example|~.|vantrel.internal|",
                  // CatchAll off
                  "domain|lo|", "domain|lo|corp.example|", "default-route|lo|no|", "flush-caches|",
                  // ForgetCatchAll
                  "domain|", "domain|lo|corp.example|", "default-route|lo|no|", "flush-caches|",
                  // ForgetResolver: the catch-all still holds the server
                  "domain|lo|", "domain|lo|corp.example|~.|"));
  fs::remove_all(dir);
}

TEST_F(Resolved, TheBackEndIsResolvedOnlyWhereItIsOnTheBus) {
  EXPECT_EQ(ChooseNameRules({.bus_address = address_})->Kind(), "systemd-resolved");
  bustest::PrivateBus empty;
  const std::string empty_address = empty.Start();
  ASSERT_FALSE(empty_address.empty());
  EXPECT_EQ(ChooseNameRules({.bus_address = empty_address})->Kind(), "resolver file");
  EXPECT_EQ(ChooseNameRules({.bus_address = "unix:path=/nonexistent/bus"})->Kind(),
            "resolver file");
}

}  // namespace
}  // namespace vantrel::plumbing
