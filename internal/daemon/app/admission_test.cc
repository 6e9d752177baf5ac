#include "internal/daemon/app/admission.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/daemon/proxy/uses.h"

namespace vantrel::app {
namespace {

using Words = std::optional<std::vector<std::string>>;

client::Device Dev(std::string id, std::string name, Words admits) {
  client::Device d;
  d.device_id = std::move(id);
  d.name = std::move(name);
  d.admits = std::move(admits);
  return d;
}

proxy::Ask Door(std::string door) { return {.target = {}, .door = std::move(door), .lane = ""}; }
proxy::Ask To(std::string host, int port) {
  return {.target = {.host = std::move(host), .port = port}, .door = "", .lane = ""};
}

TEST(Admission, TheDirectoryDecides) {
  const Words none;
  const Words empty = std::vector<std::string>{};
  auto words = [](std::vector<std::string> w) { return Words(std::move(w)); };
  struct Case {
    std::string name;
    Words self;    // this device's list
    Words caller;  // the caller's list
    bool listed;   // the caller is in the directory
    proxy::Ask ask;
    bool admitted;
    std::string scope;
  };
  const Case cases[] = {
      {"unrestricted: a door", none, none, true, Door("files"), true, ""},
      {"unrestricted: a target", none, empty, true, To("10.0.0.7", 443), true, ""},
      {"unrestricted: a mailbox", none, none, true, Door("chan-box"), true, ""},
      // A caller the directory no longer lists is refused, restricted or not.
      {"unrestricted: unlisted caller", none, none, false, Door("files"), false, ""},
      {"restricted: unlisted caller", empty, words({"*"}), false, Door("files"), false, ""},
      {"restricted: caller without a list", empty, none, true, Door("sess"), false, ""},
      {"restricted: caller with an empty list", empty, empty, true, To("localhost", 80), false, ""},
      {"star: a mailbox", empty, words({"*"}), true, Door("chan-box"), true, ""},
      {"star after other words", empty, words({"rd", "*"}), true, To("10.1.1.1", 22), true, ""},
      {"kind words cover nothing else: mailbox", empty, words({"sess", "files", "rd", "port"}),
       true, Door("chan-box"), false, ""},
      {"words count letter case", empty, words({"Files", "SESS"}), true, Door("files"), false, ""},
      {"sess", empty, words({"sess"}), true, Door("sess"), true, ""},
      {"rd", empty, words({"rd"}), true, Door("rd"), true, ""},
      {"diag covers diag", empty, words({"diag"}), true, Door("diag"), true, ""},
      {"diag covers speed", empty, words({"diag"}), true, Door("speed"), true, ""},
      {"diag is not sess", empty, words({"diag"}), true, Door("sess"), false, ""},
      {"files covers the page", empty, words({"files"}), true, To("LocalHost", 4321), true, ""},
      {"port does not cover the page", empty, words({"port"}), true, To("localhost", 4321), false,
       ""},
      {"port:4321 does not cover the page", empty, words({"port:4321"}), true,
       To("localhost", 4321), false, ""},
      {"port covers any other target", empty, words({"port"}), true, To("10.0.0.7", 443), true, ""},
      {"port:8080 on localhost", empty, words({"port:8080"}), true, To("localhost", 8080), true,
       ""},
      {"port:8080 on 127.0.0.1", empty, words({"port:8080"}), true, To("127.0.0.1", 8080), true,
       ""},
      {"port:8080 on ::1", empty, words({"port:8080"}), true, To("::1", 8080), true, ""},
      {"port:8080 off the machine", empty, words({"port:8080"}), true, To("192.168.1.5", 8080),
       false, ""},
      {"port:8080 needs localhost in lower case", empty, words({"port:8080"}), true,
       To("LOCALHOST", 8080), false, ""},
      {"port:8080 is not 8081", empty, words({"port:8080"}), true, To("localhost", 8081), false,
       ""},
      {"sess-view watches", empty, words({"sess-view"}), true, Door("sess"), true, "guest"},
      {"sess-view is not files", empty, words({"sess-view"}), true, Door("files"), false, ""},
      {"a full word beats sess-view", empty, words({"sess-view", "sess"}), true, Door("sess"), true,
       ""},
      {"read-write wins over read-only", empty, words({"files-ro:C:/Share", "files:C:/Share"}),
       true, Door("files"), true, "{\"roots\":[{\"path\":\"C:/Share\"}]}"},
      {"roots sorted by path", empty, words({"files-ro:B", "files:A"}), true, Door("files"), true,
       "{\"roots\":[{\"path\":\"A\"},{\"path\":\"B\",\"ro\":true}]}"},
      {"an empty folder counts for nothing", empty, words({"files:", "files-ro:"}), true,
       Door("files"), false, ""},
      {"folders scope the door, not the page", empty, words({"files:/srv"}), true,
       To("localhost", 4321), false, ""},
      {"the files word beats folders", empty, words({"files:/srv", "files"}), true, Door("files"),
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<client::Device> dir{Dev("me", "me", c.self), Dev("other", "other", none)};
    if (c.listed) dir.push_back(Dev("c", "caller", c.caller));
    proxy::Admission got = admitsIn(dir, "me", "c", c.ask);
    EXPECT_EQ(got.admitted, c.admitted);
    EXPECT_EQ(got.scope, c.scope);
  }
  // Without this device in the directory its restriction is unknown: nothing is admitted.
  std::vector<client::Device> without_self{Dev("c", "caller", Words(std::vector<std::string>{"*"}))};
  EXPECT_FALSE(admitsIn(without_self, "me", "c", Door("files")).admitted);
}

TEST(Admission, KindsWordsAndOffers) {
  struct Case {
    proxy::Ask ask;
    std::string kind, narrow, offer;
  };
  const Case cases[] = {
      {Door("sess"), "sess", "", "sess"},
      {Door("files"), "files", "", "files"},
      {Door("rd"), "rd", "", "rd"},
      {Door("diag"), "diag", "", ""},
      {Door("speed"), "diag", "", ""},
      {Door("chan-box"), "", "", "chan-box"},
      {Door("sess/lane7"), "", "", "sess"},
      {To("localhost", 4321), "files", "", "files"},
      {To("LOCALHOST", 4321), "files", "", "files"},
      {To("localhost", 8080), "port", "port:8080", ""},
      {To("LocalHost", 8080), "port", "", ""},
      {To("127.0.0.9", 22), "port", "port:22", ""},
      {To("::1", 22), "port", "port:22", ""},
      {To("10.0.0.7", 443), "port", "", "exit"},
      {To("example.com", 443), "port", "", "exit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ask.door + c.ask.target.String());
    EXPECT_EQ(doorKind(c.ask), c.kind);
    EXPECT_EQ(narrowWord(c.ask), c.narrow);
    EXPECT_EQ(offerKind(c.ask), c.offer);
  }
}

TEST(Admission, OfferUsersByName) {
  auto uses = proxy::NewUses();
  const std::vector<client::Device> dir{Dev("b1", "nas", std::nullopt),
                                        Dev("a1", "laptop", std::nullopt)};
  EXPECT_TRUE(offerUsersIn(*uses, dir).empty());
  auto end = [] {};
  (void)uses->Begin("exit", "b1", end);
  (void)uses->Begin("exit", "a1", end);
  (void)uses->Begin("exit", "a1", end);
  (void)uses->Begin("files", "gone", end);  // a device that left the directory
  (void)uses->Begin("sess", "b1", end);
  (void)uses->Begin("chan-box", "b1", end);  // not an offer the status shows
  const std::map<std::string, std::vector<std::string>> want{
      {"exit", {"laptop", "nas"}}, {"files", {"gone"}}, {"sess", {"nas"}}};
  EXPECT_EQ(offerUsersIn(*uses, dir), want);
}

}  // namespace
}  // namespace vantrel::app
