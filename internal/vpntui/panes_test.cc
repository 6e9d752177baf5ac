#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/vpntui/app.h"
#include "internal/vpntui/vpntui_testing.h"

namespace vantrel::vpntui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using vpntui_testing::E;
using vpntui_testing::FakeFiles;
using vpntui_testing::K;
using vpntui_testing::R;
using vpntui_testing::Sample;
using vpntui_testing::UI;

localfs::Places HomeAt(const std::string& home) {
  localfs::Places p;
  p.home = home;
  return p;
}

// The UI with file access: this device's home /home/me holds docs, music and two files; the
// nas's home is /srv.
struct Panes : UI {
  std::shared_ptr<FakeFiles> files = std::make_shared<FakeFiles>();
  std::vector<std::function<void()>> held;

  explicit Panes(bool two = false, int w = 100, int h = 30) : UI(Sample(), w, h, two) {
    files->answers["local"] = HomeAt("/home/me");
    files->answers["dev-nas"] = HomeAt("/srv");
    files->Dir("local", "/home/me",
               {E("docs", true), E("music", true), E("a.txt", false, 10), E(".profile")});
    files->Dir("local", "/home/me/docs", {E("x.txt", false, 5)});
    files->Dir("local", "/home/me/music", {});
    files->Dir("local", "/", {E("home", true), E("etc", true)});
    files->Dir("local", "/home", {E("me", true)});
    files->Dir("dev-nas", "/srv", {E("share", true)});
    a->files = files;
    Serve(Sample());
  }
  // From here on, background work waits in `held` until a test runs it.
  void Hold() {
    a->async = [this](std::function<void()> f) { held.push_back(std::move(f)); };
  }
  void Run(size_t i) {
    held.at(i)();
    a->Draw(*s);
  }
  std::string Path(int i = -1) const {
    const pane& p = i < 0 ? *a->fp : a->panes[static_cast<size_t>(i)];
    return p.list ? p.list->path : "";
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const localfs::Entry& e : a->fp->rows) out.push_back(e.name);
    return out;
  }
  void Into(const std::string& name) {
    for (int i = 0; i < a->fp->count(); ++i) {
      a->fp->cur = i;
      if (const localfs::Entry* e = a->fp->entry(); e && e->name == name) break;
    }
    a->focus = onFiles;
    Key(K(display::kKeyEnter));
  }
};

TEST(Panes, TheFirstRefreshListsThisDevicesHomeInEveryPane) {
  Panes ui(true, 120, 30);
  EXPECT_EQ(ui.a->panes[0].dev, "laptop");
  EXPECT_EQ(ui.a->panes[1].dev, "laptop");
  EXPECT_EQ(ui.a->panes[0].id, "local");
  EXPECT_EQ(ui.Path(0), "/home/me");
  EXPECT_EQ(ui.Path(1), "/home/me");
  EXPECT_EQ(ui.a->fp, &ui.a->panes[0]);
  EXPECT_TRUE(ui.a->unfolded["laptop"]);
  EXPECT_THAT(ui.Names(), ElementsAre("docs", "music", "a.txt"));
  EXPECT_TRUE(ui.Shows("laptop › /home/me"));
  // A later snapshot lists nothing again.
  const size_t calls = ui.files->calls.size();
  ui.Serve(Sample());
  EXPECT_EQ(ui.files->calls.size(), calls);
}

TEST(Panes, EachDeviceKeepsItsLastFolder) {
  Panes ui;
  ui.Into("docs");
  EXPECT_EQ(ui.Path(), "/home/me/docs");
  ui.a->openPlace("nas", "");
  EXPECT_EQ(ui.a->fp->dev, "nas");
  EXPECT_EQ(ui.a->fp->id, "dev-nas");
  EXPECT_EQ(ui.Path(), "/srv");
  ui.a->openPlace("laptop", "");
  EXPECT_EQ(ui.Path(), "/home/me/docs");
  ui.a->openPlace("nas", "");
  EXPECT_EQ(ui.Path(), "/srv");
  // The device shown, with no path or the path shown, lists nothing; an offline one does not open.
  const size_t calls = ui.files->calls.size();
  ui.a->openPlace("nas", "");
  ui.a->openPlace("nas", "/srv");
  ui.a->openPlace("phone", "");
  EXPECT_EQ(ui.files->calls.size(), calls);
  EXPECT_EQ(ui.a->fp->dev, "nas");
  // Another path on the device shown is listed there.
  ui.files->Dir("dev-nas", "/srv/share", {});
  ui.a->openPlace("nas", "/srv/share");
  EXPECT_EQ(ui.Path(), "/srv/share");
}

TEST(Panes, OnlyTheAnswerToTheLatestRequestIsApplied) {
  {
    // An answer for the device shown before is dropped.
    Panes ui;
    ui.Hold();
    ui.Into("docs");
    ui.a->openPlace("nas", "");
    ui.Run(1);
    ui.Run(0);
    EXPECT_EQ(ui.a->fp->dev, "nas");
    EXPECT_EQ(ui.Path(), "/srv");
    EXPECT_FALSE(ui.a->fp->loading);
  }
  {
    // Two quick Enters: the second folder wins whatever order the answers come in.
    Panes ui;
    ui.Hold();
    ui.Into("docs");
    ui.Into("music");
    ui.Run(1);
    ui.Run(0);
    EXPECT_EQ(ui.Path(), "/home/me/music");
  }
  {
    // Away to another device and back: an answer to a request made before leaving is still
    // dropped, even when a new request of the same device waits.
    Panes ui;
    ui.Hold();
    ui.Into("docs");                   // held 0
    ui.a->openPlace("nas", "");        // held 1
    ui.Run(1);
    ui.a->openPlace("laptop", "");     // held 2
    ui.Run(2);
    EXPECT_EQ(ui.Path(), "/home/me");
    ui.Into("music");                  // held 3
    ui.Run(0);
    EXPECT_EQ(ui.Path(), "/home/me");
    EXPECT_TRUE(ui.a->fp->loading);
    ui.Run(3);
    EXPECT_EQ(ui.Path(), "/home/me/music");
  }
}

TEST(Panes, GoingUpLandsOnTheFolderLeftAndEscReachesTheTree) {
  Panes ui;
  ui.Into("music");
  ui.Key(K(display::kKeyBackspace2));
  EXPECT_EQ(ui.Path(), "/home/me");
  ASSERT_NE(ui.a->fp->entry(), nullptr);
  EXPECT_EQ(ui.a->fp->entry()->name, "music");
  EXPECT_EQ(ui.a->fp->cur, 2);  // [..], docs, music

  // Marks go first, then Esc goes up.
  ui.Key(R(U' '));
  EXPECT_EQ(ui.a->fp->marks.size(), 1u);
  ui.Key(K(display::kKeyEscape));
  EXPECT_TRUE(ui.a->fp->marks.empty());
  EXPECT_EQ(ui.Path(), "/home/me");
  ui.Key(K(display::kKeyEscape));
  EXPECT_EQ(ui.Path(), "/home");
  // Enter on the up row goes up too; at the root Backspace does nothing and Esc goes to the tree.
  ui.a->fp->cur = 0;
  ui.Key(K(display::kKeyEnter));
  EXPECT_EQ(ui.Path(), "/");
  const size_t calls = ui.files->calls.size();
  ui.Key(K(display::kKeyBackspace));
  EXPECT_EQ(ui.files->calls.size(), calls);
  EXPECT_EQ(ui.a->focus, onFiles);
  ui.Key(K(display::kKeyEscape));
  EXPECT_EQ(ui.a->focus, onTree);
  EXPECT_TRUE(isRoot("C:\\") && isRoot("/") && isRoot("d:/") && !isRoot("C:") &&
              !isRoot("/home"));
}

TEST(Panes, HiddenEntriesAreNeverShown) {
  Panes ui;
  ui.files->Dir("local", "/", {E(".secret", true), E(".x")});
  ui.files->Dir("local", "/home/me/dots", {E(".a"), E(".b", true)});
  ui.a->openPlace("laptop", "/");
  ui.a->Draw(*ui.s);
  EXPECT_EQ(ui.a->fp->count(), 0);
  EXPECT_TRUE(ui.Shows("This folder is empty"));
  ui.a->openPlace("laptop", "/home/me/dots");
  ui.a->Draw(*ui.s);
  EXPECT_EQ(ui.a->fp->count(), 1);
  EXPECT_TRUE(ui.Shows("[..]"));
  EXPECT_FALSE(ui.Shows("This folder is empty"));
}

TEST(Panes, FailuresGoToThePaneOrForASoftListingToTheStrip) {
  Panes ui;
  ui.files->refuse["local:/home/me/docs"] = base::NewError("/home/me/docs 를 못 열었다: gone");
  ui.Into("docs");
  EXPECT_EQ(ui.a->fp->err, "Could not reach that device: /home/me/docs 를 못 열었다: gone");
  EXPECT_TRUE(ui.Shows("Could not reach that device"));
  EXPECT_FALSE(ui.Shows("a.txt"));
  // The older listing is still there to move from.
  ui.Key(K(display::kKeyBackspace));
  EXPECT_EQ(ui.Path(), "/home");
  ui.a->listFilesSoft(ui.a->fp, "nowhere", "/home");
  ui.a->Draw(*ui.s);
  EXPECT_EQ(ui.Path(), "/home");
  EXPECT_THAT(ui.a->strip, HasSubstr("/home/nowhere: no such folder"));
  EXPECT_TRUE(ui.a->fp->err.empty());
}

TEST(Sorting, RowOrder) {
  const std::vector<localfs::Entry> rows = {
      E("b.txt", false, 300, 3), E("Zed", true, 0, 9),    E("A.md", false, 300, 1),
      E("c", false, 10, 2),      E("alpha", true, 0, 1),  E("d.TXT", false, 1, 5),
  };
  struct Case {
    colSort by;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"name", 1}, {"alpha", "Zed", "A.md", "b.txt", "c", "d.TXT"}},
      {{"name", -1}, {"Zed", "alpha", "d.TXT", "c", "b.txt", "A.md"}},
      // Folders first both ways; equal sizes fall back to ascending names.
      {{"size", -1}, {"alpha", "Zed", "A.md", "b.txt", "c", "d.TXT"}},
      {{"size", 1}, {"alpha", "Zed", "d.TXT", "c", "A.md", "b.txt"}},
      {{"date", 1}, {"alpha", "Zed", "A.md", "c", "b.txt", "d.TXT"}},
      {{"ext", 1}, {"alpha", "Zed", "c", "A.md", "b.txt", "d.TXT"}},
      {{"bogus", 0}, {"alpha", "Zed", "A.md", "b.txt", "c", "d.TXT"}},
  };
  for (const Case& c : cases) {
    std::vector<localfs::Entry> got = rows;
    sortRows(got, c.by);
    std::vector<std::string> names;
    for (const localfs::Entry& e : got) names.push_back(e.name);
    EXPECT_EQ(names, c.want) << c.by.key << " " << c.by.dir;
  }
  struct Split {
    std::string name, stem, ext;
  };
  for (const Split& s : std::vector<Split>{{"archive.tar.gz", "archive.tar", "gz"},
                                          {".profile", ".profile", ""},
                                          {"trail.", "trail.", ""},
                                          {"plain", "plain", ""}}) {
    EXPECT_EQ(splitExt(s.name), std::make_pair(s.stem, s.ext)) << s.name;
  }
}

TEST(Sorting, KeysSortTheFocusedPaneAndKeepTheCursorEntry) {
  // Without a listing the order stays.
  UI bare;
  bare.Key(K(display::KeyF(5), display::kModCtrl));
  EXPECT_EQ(bare.a->sorting.key, "name");

  Panes ui;
  ui.files->Dir("local", "/home/me",
                {E("big", false, 900), E("small", false, 1), E("mid", false, 50)});
  ui.a->openPlace("laptop", "/home/me/docs");
  ui.a->openPlace("laptop", "/home/me");
  ui.a->fp->cur = 2;  // [..], big, mid
  ui.Key(K(display::KeyF(5), display::kModCtrl));
  EXPECT_EQ(ui.a->sorting.key, "size");
  EXPECT_EQ(ui.a->sorting.dir, 1);
  EXPECT_THAT(ui.Names(), ElementsAre("small", "mid", "big"));
  EXPECT_EQ(ui.a->fp->entry()->name, "mid");
  ui.Key(K(display::KeyF(5), display::kModCtrl));
  EXPECT_EQ(ui.a->sorting.dir, -1);
  EXPECT_THAT(ui.Names(), ElementsAre("big", "mid", "small"));
  EXPECT_TRUE(ui.Shows("↓Size"));
  // Shift or Alt with it is no sort key; a new key starts ascending.
  ui.Key(K(display::KeyF(3), display::kModCtrl | display::kModShift));
  EXPECT_EQ(ui.a->sorting.key, "size");
  ui.Key(K(display::KeyF(3), display::kModCtrl));
  EXPECT_EQ(ui.a->sorting.key, "name");
  EXPECT_EQ(ui.a->sorting.dir, 1);
}

TEST(PaneKeys, TheCursorWrapsAndPages) {
  Panes ui(false, 100, 14);  // a body of 4 rows: pages of 3
  std::vector<localfs::Entry> many;
  for (int i = 0; i < 10; ++i) many.push_back(E("f" + std::to_string(i)));
  ui.files->Dir("local", "/home/me/docs", many);
  ui.Into("docs");  // 11 display rows with [..]
  ASSERT_EQ(ui.a->filesRowsH, 4);
  struct Step {
    display::Key key;
    int want;
  };
  for (const Step& s : std::vector<Step>{{display::kKeyUp, 10},
                                         {display::kKeyDown, 0},
                                         {display::kKeyPgDn, 3},
                                         {display::kKeyPgDn, 6},
                                         {display::kKeyPgDn, 9},
                                         {display::kKeyPgDn, 10},
                                         {display::kKeyPgUp, 7},
                                         {display::kKeyHome, 0},
                                         {display::kKeyPgUp, 0},
                                         {display::kKeyEnd, 10}}) {
    ui.Key(K(s.key));
    EXPECT_EQ(ui.a->fp->cur, s.want) << s.key;
  }
  // The drawn window follows the cursor.
  EXPECT_EQ(ui.a->fp->top, 7);
  // Space marks and unmarks; the up row cannot be marked.
  ui.Key(R(U' '));
  EXPECT_TRUE(ui.a->fp->marks.count("f9"));
  ui.Key(R(U' '));
  EXPECT_TRUE(ui.a->fp->marks.empty());
  ui.Key(K(display::kKeyHome));
  ui.Key(R(U' '));
  EXPECT_TRUE(ui.a->fp->marks.empty());
  // One row: Up and Down stay on it.
  ui.files->Dir("local", "/home/me/one", {});
  ui.a->openPlace("laptop", "/home/me/one");
  ui.Key(K(display::kKeyUp));
  EXPECT_EQ(ui.a->fp->cur, 0);
  ui.Key(K(display::kKeyDown));
  EXPECT_EQ(ui.a->fp->cur, 0);
}

TEST(NewFolder, TheNameGoesAsTypedAndTheCursorLandsOnTheAnswer) {
  Panes ui;
  ui.a->focus = onFiles;
  ui.Key(K(display::KeyF(7)));
  ASSERT_TRUE(ui.a->form);
  EXPECT_EQ(ui.a->form->title, "New folder — /home/me");
  EXPECT_EQ(ui.a->form->label, "Name");
  ui.Keys({R(U' '), R(U' '), K(display::kKeyEnter)});
  EXPECT_FALSE(ui.a->form);
  EXPECT_THAT(ui.files->calls, ::testing::Not(::testing::Contains(HasSubstr("mkdir"))));

  ui.Key(K(display::KeyF(7)));
  ui.Keys({R(U' '), R(U'n'), R(U'e'), R(U'w'), R(U' '), K(display::kKeyEnter)});
  EXPECT_THAT(ui.files->calls, ::testing::Contains("mkdir local /home/me  new "));
  ASSERT_NE(ui.a->fp->entry(), nullptr);
  EXPECT_EQ(ui.a->fp->entry()->name, "new");

  ui.files->mkdir = [](const std::string&) -> base::Result<std::string> {
    return base::Fail(base::NewError("폴더 이름에 쓸 수 없습니다: a/b"));
  };
  ui.Key(K(display::KeyF(7)));
  ui.Keys({R(U'a'), R(U'/'), R(U'b'), K(display::kKeyEnter)});
  EXPECT_EQ(ui.a->strip,
            "The daemon did not take it: Could not reach that device: 폴더 이름에 쓸 수 없습니다: a/b");
}

TEST(DevicePick, ThisDeviceFirstAndOfflineOnesCannotBeChosen) {
  Panes ui;
  ui.a->openPlace("nas", "");
  ui.Key(K(display::kKeyF1, display::kModAlt));
  ASSERT_TRUE(ui.a->menu);
  EXPECT_EQ(ui.a->menu->title, "Devices");
  EXPECT_THAT(ui.MenuLabels(), ElementsAre("  laptop  this device", "◉ nas     P2P",
                                           "○ phone   Offline", "● pi      ready"));
  std::vector<bool> can;
  for (const Item& it : ui.a->menu->items) can.push_back(it.can);
  EXPECT_THAT(can, ElementsAre(true, true, false, true));
  EXPECT_EQ(ui.a->menu->cur, 1);  // the pane's device
  // Up to this device and Enter: the pane moves there (to the folder it showed).
  ui.Keys({K(display::kKeyUp), K(display::kKeyEnter)});
  EXPECT_EQ(ui.a->fp->dev, "laptop");
  EXPECT_EQ(ui.Path(), "/home/me");
  // A device without a tunnel gets one first, then opens.
  ui.files->answers["dev-pi"] = HomeAt("/p");
  ui.files->Dir("dev-pi", "/p", {});
  ui.a->pickDevice("pi");
  EXPECT_THAT(ui.Calls(), ElementsAre("StartTunnel(pi)"));
  EXPECT_EQ(ui.a->fp->dev, "pi");
  EXPECT_EQ(ui.Path(), "/p");
}

}  // namespace
}  // namespace vantrel::vpntui
