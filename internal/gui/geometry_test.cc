#include "internal/gui/geometry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "base/file.h"

namespace vantrel::gui {
namespace {

class GeometryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gui_geometry_XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string write(const std::string& text) {
    std::ofstream(dir + "/window.json") << text;
    return dir + "/window.json";
  }
  std::string dir;
};

TEST_F(GeometryFile, OnlyAFileOfTheRightShapeCounts) {
  struct Case {
    std::string text;
    std::optional<Geometry> want;
  } cases[] = {
      {R"({"x":10,"y":20,"w":1200,"h":800,"max":false})", Geometry{10, 20, 1200, 800, false}},
      {R"({"h":700,"w":1000,"max":true,"y":-5,"x":-1900,"extra":"kept out"})",
       Geometry{-1900, -5, 1000, 700, true}},
      {R"({"x":1,"y":2,"w":3,"h":4})", Geometry{1, 2, 3, 4, false}},
      {R"({"x":0,"y":0,"w":0,"h":800})", std::nullopt},
      {R"({"x":0,"y":0,"w":1200,"h":-800})", std::nullopt},
      {R"({"x":0,"y":0,"w":1200})", std::nullopt},
      {R"({"x":0,"y":0,"w":4294967296,"h":800})", std::nullopt},
      {R"({"x":0,"y":0,"w":1e9,"h":800})", std::nullopt},
      {R"({"x":0,"y":0,"w":1200.5,"h":800})", std::nullopt},
      {R"({"x":"0","y":0,"w":1200,"h":800})", std::nullopt},
      {R"({"x":0,"y":0,"w":1200,"h":800,"max":1})", std::nullopt},
      {R"([10,20,1200,800])", std::nullopt},
      {R"({"x":0,"y":0,"w":1200,"h":80)", std::nullopt},
      {"", std::nullopt},
      {std::string(8192, ' ') + R"({"x":0,"y":0,"w":1200,"h":800})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(loadGeometry(write(c.text)), c.want) << c.text;
  EXPECT_EQ(loadGeometry(dir + "/none.json"), std::nullopt);
}

TEST_F(GeometryFile, WrittenCompactAndPrivate) {
  const std::string path = dir + "/sub/window.json";
  ASSERT_FALSE(saveGeometry(path, Geometry{-3, 4, 1500, 900, true}));
  EXPECT_EQ(*base::ReadFile(path), R"({"x":-3,"y":4,"w":1500,"h":900,"max":true})");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir + "/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(loadGeometry(path), (Geometry{-3, 4, 1500, 900, true}));
  // A shorter geometry replaces a longer one whole.
  ASSERT_FALSE(saveGeometry(path, Geometry{1, 2, 960, 600, false}));
  EXPECT_EQ(*base::ReadFile(path), R"({"x":1,"y":2,"w":960,"h":600,"max":false})");
}

const std::vector<Rect> kTwoScreens = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};

TEST(Sane, SizeAndScreens) {
  struct Case {
    Rect r;
    bool want;
  } cases[] = {
      {{100, 100, 1200, 800}, true},       {{0, 0, 960, 600}, true},
      {{2000, 50, 1000, 700}, true},        // the second screen
      {{1800, 10, 1200, 800}, true},        // across both
      {{-1100, 10, 1200, 800}, true},       // partly left of the first: it still touches
      {{100, 100, 959, 800}, false},        // narrower than the minimum
      {{100, 100, 1200, 599}, false},       // lower than the minimum
      {{-5000, 100, 1200, 800}, false},     // left of every screen
      {{100, 3000, 1200, 800}, false},      // below every screen
      {{3200, 0, 1200, 800}, false},        // right of the second screen
      {{0, 0, 100000, 800}, false},         // wider than the screens together
      {{0, 0, 1200, 50000}, false},         // taller than they are
      {{2147483000, 0, 1200, 800}, false},  // its right edge past the integers
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sane(c.r, kTwoScreens), c.want)
        << c.r.x << "," << c.r.y << " " << c.r.w << "x" << c.r.h;
  }
  EXPECT_FALSE(sane({0, 0, 1200, 800}, {}));
}

TEST(Place, SavedCascadedOrCentred) {
  const Rect primary = kTwoScreens[0];
  const Rect centred{360, 140, 1200, 800};
  // No file: the default size centred on the primary screen.
  Placement p = place(std::nullopt, std::nullopt, kTwoScreens, primary);
  EXPECT_EQ(p.rect, centred);
  EXPECT_FALSE(p.max);
  // A sane file is used as it is, maximised flag too.
  p = place(std::nullopt, Geometry{2000, 20, 1100, 900, true}, kTwoScreens, primary);
  EXPECT_EQ(p.rect, (Rect{2000, 20, 1100, 900}));
  EXPECT_TRUE(p.max);
  // A rectangle on a screen that is gone: the default, but still maximised as it was.
  p = place(std::nullopt, Geometry{5000, 20, 1100, 900, true}, kTwoScreens, primary);
  EXPECT_EQ(p.rect, centred);
  EXPECT_TRUE(p.max);
  // Hostile sizes give the default.
  for (Geometry g :
       {Geometry{0, 0, 2000000000, 2000000000, false},
        Geometry{-2147483647, -2147483647, 1200, 800, false}, Geometry{100, 100, 10, 10, false}}) {
    EXPECT_EQ(place(std::nullopt, g, kTwoScreens, primary).rect, centred);
  }
  // A further window: 48 right and down of the last active one, never maximised.
  p = place(Rect{100, 100, 1300, 850}, Geometry{0, 0, 1200, 800, true}, kTwoScreens, primary);
  EXPECT_EQ(p.rect, (Rect{148, 148, 1300, 850}));
  EXPECT_FALSE(p.max);
  // Centred on a primary screen that is not at the origin, and on one smaller than the default.
  EXPECT_EQ(centered(1200, 800, Rect{1920, 0, 1280, 1024}), (Rect{1960, 112, 1200, 800}));
  EXPECT_EQ(centered(1200, 800, Rect{0, 0, 1024, 768}), (Rect{-88, -16, 1200, 800}));
}

}  // namespace
}  // namespace vantrel::gui
