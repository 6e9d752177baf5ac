#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/vpntui/work_testing.h"

namespace vantrel::vpntui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using vpntui_testing::E;
using vpntui_testing::K;
using vpntui_testing::Work;

// Six files r1..r6 in /home/me (so the up row comes first).
struct Six : Work {
  Six() {
    files->Dir("local", "/home/me",
               {E("r1"), E("r2"), E("r3"), E("r4"), E("r5"), E("r6")});
    a->listAt(a->fp, "/home/me", "", "");
    a->Draw(*s);
    files->del = [](const std::vector<std::string>&) { return base::Error(); };
  }
  std::string Cursor() const {
    const localfs::Entry* e = a->fp->entry();
    return e ? e->name : "..";
  }
};

TEST(Delete, LandsOnANeighbourOfTheDeletedRows) {
  const struct {
    std::string at;
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {"r3", {"r3", "r4"}, "r5"},
      {"r5", {"r5", "r6"}, "r4"},
      {"r6", {"r6"}, "r5"},
      {"r1", {"r1", "r2", "r3", "r4", "r5", "r6"}, ""},
      {"r2", {"r4"}, "r2"},
  };
  for (const auto& c : cases) {
    Six ui;
    ui.At(c.at);
    EXPECT_EQ(ui.a->landAfter(c.names), c.want) << c.at;
  }
  Six ui;
  ui.a->fp->cur = 0;  // the up row counts as row 0
  EXPECT_EQ(ui.a->landAfter({"r1"}), "r2");
}

TEST(Delete, AsksWithCancelLitThenDeletesAndLands) {
  Six ui;
  // The up row with no marks: nothing.
  ui.a->fp->cur = 0;
  ui.Key(K(display::KeyF(8)));
  EXPECT_EQ(ui.a->modal, nullptr);

  ui.At("r3");
  ui.a->fp->marks = {{"r3", true}, {"r4", true}, {"r1", true}};
  ui.Key(K(display::KeyF(8)));
  ASSERT_NE(ui.a->modal, nullptr);
  EXPECT_EQ(ui.a->modal->q, "Delete");
  EXPECT_EQ(ui.a->modal->note, "3 items will be moved to the trash");
  EXPECT_THAT(ui.a->modal->buttons, ElementsAre("Delete", "Cancel"));
  EXPECT_EQ(ui.a->modal->focus, 1);
  ui.Key(K(display::kKeyEnter));
  EXPECT_EQ(ui.a->modal, nullptr);
  EXPECT_THAT(ui.files->calls, ::testing::Not(::testing::Contains(HasSubstr("delete"))));

  // Left, Enter: gone to the trash; rows that appear afterwards do not change the landing.
  ui.Key(K(display::KeyF(8)));
  ui.files->Dir("local", "/home/me", {E("r2"), E("r2b"), E("r5"), E("r6")});
  ui.files->calls.clear();
  ui.Keys({K(display::kKeyLeft), K(display::kKeyEnter)});
  EXPECT_THAT(ui.files->calls,
              ElementsAre("delete to trash local /home/me/r1 /home/me/r3 /home/me/r4",
                          "list local /home/me"));
  EXPECT_EQ(ui.Cursor(), "r5");
  EXPECT_TRUE(ui.a->fp->marks.empty());
}

TEST(Delete, TheWordsFollowTheTrashAndThePermanentKey) {
  const struct {
    std::string device;
    bool permanent;
    std::string q, note, call;
  } cases[] = {
      {"laptop", true, "Delete permanently",
       "report.txt will be deleted — It skips the trash — it cannot be undone",
       "delete for good local /home/me/report.txt"},
      {"nas", false, "Delete permanently",
       "old.txt will be deleted — This device has no trash — it will be deleted for good",
       "delete for good dev-nas /srv/old.txt"},
  };
  for (const auto& c : cases) {
    Work ui;
    ui.files->del = [](const std::vector<std::string>&) { return base::Error(); };
    if (c.device == "nas") ui.Show("nas", "/srv");
    ui.At(c.device == "nas" ? "old.txt" : "report.txt");
    ui.a->places.clear();
    ui.Key(c.permanent ? K(display::kKeyDelete, display::kModShift) : K(display::kKeyDelete));
    ASSERT_NE(ui.a->modal, nullptr) << c.device;
    EXPECT_EQ(ui.a->modal->q, c.q);
    EXPECT_EQ(ui.a->modal->note, c.note);
    EXPECT_EQ(ui.a->modal->focus, 1);
    ui.files->calls.clear();
    ui.Keys({K(display::kKeyLeft), K(display::kKeyEnter)});
    ASSERT_FALSE(ui.files->calls.empty());
    EXPECT_EQ(ui.files->calls[0], c.call);
  }
}

TEST(Delete, PlacesThatCannotBeFetchedAskNothingAndDeleteNothing) {
  Work ui;
  ui.files->answers.erase("dev-nas");
  ui.Show("nas", "/srv");
  ui.At("old.txt");
  ui.a->places.erase("nas");
  ui.files->calls.clear();
  ui.Key(K(display::KeyF(8)));
  EXPECT_EQ(ui.a->modal, nullptr);
  EXPECT_EQ(ui.a->strip, "The daemon did not take it: Could not reach that device: no places");
  EXPECT_THAT(ui.files->calls, ElementsAre("places dev-nas"));
  EXPECT_EQ(ui.a->places.count("nas"), 0u) << "nothing is cached";
}

TEST(Delete, WaitsForThePlacesAndAFailureStillListsAgain) {
  Six ui;
  std::vector<std::function<void()>> held;
  ui.a->async = [&](std::function<void()> f) { held.push_back(std::move(f)); };
  ui.a->places.clear();
  ui.At("r2");
  ui.Key(K(display::KeyF(8)));
  EXPECT_EQ(ui.a->modal, nullptr) << "the question waits for the places";
  ASSERT_EQ(held.size(), 1u);
  held[0]();
  ASSERT_NE(ui.a->modal, nullptr);
  EXPECT_EQ(ui.a->modal->q, "Delete");
  ASSERT_NE(ui.a->places["laptop"], nullptr);

  ui.files->del = [](const std::vector<std::string>&) { return base::NewError("denied"); };
  ui.files->calls.clear();
  ui.Keys({K(display::kKeyLeft), K(display::kKeyEnter)});
  ASSERT_EQ(held.size(), 2u);
  held[1]();
  ASSERT_EQ(held.size(), 3u) << "listed again all the same";
  held[2]();
  EXPECT_EQ(ui.a->strip, "The daemon did not take it: Could not reach that device: denied");
  EXPECT_EQ(ui.Cursor(), "r3") << "the landing was computed at key time";
}

}  // namespace
}  // namespace vantrel::vpntui
