#include "internal/daemon/proxy/uses.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vantrel::proxy {
namespace {

using Strings = std::vector<std::string>;

TEST(Uses, ChangeOnFirstUseAndLastRelease) {
  auto uses = NewUses();
  std::vector<Strings> seen;  // the peers of "files" at each change, read from inside the hook
  uses->SetOnChange([&] { seen.push_back(uses->Peers("files")); });

  auto r1 = uses->Begin("files", "peer-a", [] {});
  auto r2 = uses->Begin("files", "peer-a", [] {});
  EXPECT_EQ(seen, (std::vector<Strings>{{"peer-a"}}));
  EXPECT_EQ(uses->Peers("files"), Strings{"peer-a"});

  r1();
  EXPECT_EQ(seen.size(), 1u);  // peer-a still holds a use
  r1();                        // a second release changes nothing
  EXPECT_EQ(uses->Peers("files"), Strings{"peer-a"});
  r2();
  EXPECT_EQ(seen, (std::vector<Strings>{{"peer-a"}, {}}));
  EXPECT_TRUE(uses->Peers("files").empty());
  r2();
  EXPECT_EQ(seen.size(), 2u);
}

TEST(Uses, PeersAreDistinctAndSortedByBytes) {
  auto uses = NewUses();
  std::vector<std::function<void()>> held;
  for (const char* p : {"b", "a", "\xff", "B", "a", "ab"}) {
    held.push_back(uses->Begin("exit", p, [] {}));
  }
  held.push_back(uses->Begin("rd", "z", [] {}));
  EXPECT_EQ(uses->Peers("exit"), (Strings{"B", "a", "ab", "b", "\xff"}));
  EXPECT_EQ(uses->Peers("rd"), Strings{"z"});
  EXPECT_TRUE(uses->Peers("files").empty());
  for (auto& r : held) r();
}

TEST(Uses, EmptyKindRecordsNothing) {
  auto uses = NewUses();
  int changes = 0;
  uses->SetOnChange([&] { ++changes; });
  auto r = uses->Begin("", "peer-a", [] {});
  r();
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(uses->Peers("").empty());
  EXPECT_EQ(uses->End(""), 0);
}

// End calls every end function of the kind without the table's lock: each one releases its own
// use from inside, as a closing stream does.
TEST(Uses, EndCallsEveryEndOutsideTheLock) {
  auto uses = NewUses();
  int changes = 0;
  uses->SetOnChange([&] { ++changes; });
  std::vector<std::function<void()>> releases(4);
  int ended = 0;
  auto begin = [&](int i, const char* kind, const char* peer) {
    releases[i] = uses->Begin(kind, peer, [&, i] {
      ++ended;
      releases[i]();
    });
  };
  begin(0, "files", "peer-a");
  begin(1, "files", "peer-a");
  begin(2, "files", "peer-b");
  begin(3, "terminal", "peer-a");
  EXPECT_EQ(changes, 3);

  EXPECT_EQ(uses->End("files"), 3);
  EXPECT_EQ(ended, 3);
  EXPECT_TRUE(uses->Peers("files").empty());
  EXPECT_EQ(changes, 5);  // both peers' last use of "files" ended
  EXPECT_EQ(uses->Peers("terminal"), Strings{"peer-a"});
  EXPECT_EQ(uses->End("files"), 0);
  releases[3]();
}

TEST(Uses, ReleaseAfterTheTableIsGone) {
  auto uses = NewUses();
  auto r = uses->Begin("files", "peer-a", [] {});
  uses.reset();
  r();
}

TEST(Uses, DoorOffer) {
  struct Case {
    std::string door, want;
  };
  for (const Case& c : std::vector<Case>{
           {"files", "files"},
           {"rd/0123456789abcdef0123456789abcdef", "rd"},
           {"mailbox/claude/inbox", "mailbox"},
           {"", ""},
           {"/x", ""},
       }) {
    EXPECT_EQ(DoorOffer(c.door), c.want) << c.door;
  }
}

}  // namespace
}  // namespace vantrel::proxy
