#include "internal/gui/ink.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace vantrel::gui {
namespace {

TEST(InkOrder, DecodesWhatPagesSendAndRefusesTheRest) {
  base::Result<inkOrder> o =
      decodeInkOrder(R"({"tool":"pen","x":12.5,"y":3,"w":240,"h":28,"cw":1280,"extra":[1]})");
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->tool, "pen");
  EXPECT_EQ(o->x, 12.5);
  EXPECT_EQ(o->h, 28);
  EXPECT_EQ(o->cw, 1280);

  base::Result<inkOrder> empty = decodeInkOrder("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->tool, "");
  EXPECT_EQ(empty->cw, 0);

  for (const char* bad : {"", "[]", "\"pen\"", R"({"tool":3})", R"({"x":"1"})", "{"}) {
    EXPECT_FALSE(decodeInkOrder(bad)) << bad;
  }
}

TEST(CssToScreen, ScalesByTheClientWidthAndRoundsOutwards) {
  const clientArea hidpi{std::pair{100, 50}, std::pair{1500, 900}};
  const clientArea left_monitor{std::pair{-1920, -200}, std::pair{1000, 700}};
  const clientArea no_size{std::pair{0, 0}, std::nullopt};
  const clientArea narrow{std::pair{0, 0}, std::pair{0, 10}};
  const clientArea unmapped{std::nullopt, std::pair{800, 600}};
  struct Case {
    const clientArea* win;
    inkOrder order;
    screenRect want;
    double scale;
    std::string err;
  } cases[] = {
      // 1500 pixels over 1000 CSS pixels: 1.5; 10.3·1.5 = 15.45 down, (10.3+20.1)·1.5 = 45.6 up.
      {&hidpi, {"", 10.3, 4, 20.1, 10, 1000}, {115, 56, 146, 71}, 1.5, ""},
      {&hidpi, {"", 0, 0, 1000, 600, 1000}, {100, 50, 1600, 950}, 1.5, ""},
      {&left_monitor, {"", 5, 5, 10, 10, 1000}, {-1915, -195, -1905, -185}, 1, ""},
      {&left_monitor, {"", 5, 5, 10, 10, 2000}, {-1918, -198, -1912, -192}, 0.5, ""},
      {nullptr, {"", 1, 1, 5, 5, 800}, {}, 0, "자리가 안 왔다(win=0 cw=800 5x5)"},
      {&hidpi, {"", 1, 1, 0, 5, 800}, {}, 0, "자리가 안 왔다(win=1 cw=800 0x5)"},
      {&hidpi, {"", 1, 1, 5, 0, 800}, {}, 0, "자리가 안 왔다(win=1 cw=800 5x0)"},
      {&hidpi, {"", 1, 1, 5, 5, 0}, {}, 0, "자리가 안 왔다(win=1 cw=0 5x5)"},
      {&no_size, {"", 1, 1, 5, 5, 800}, {}, 0, "클라이언트 사각형을 못 읽었다"},
      {&narrow, {"", 1, 1, 5, 5, 800}, {}, 0, "클라이언트 사각형을 못 읽었다"},
      {&unmapped, {"", 1, 1, 5, 5, 800}, {}, 0, "ClientToScreen 이 실패했다"},
      {&hidpi, {"", 1e300, 1, 5, 5, 1000}, {}, 0, "자리가 화면 밖이다(1e+300,1 5x5)"},
      {&hidpi, {"", 1, 1, 5, 5, 1e-300}, {}, 0, "자리가 화면 밖이다(1,1 5x5)"},
      {&hidpi, {"", std::nan(""), 1, 5, 5, 1000}, {}, 0, "자리가 화면 밖이다(NaN,1 5x5)"},
  };
  for (const Case& c : cases) {
    cssPlace p = cssToScreen(c.win, c.order);
    EXPECT_EQ(p.err, c.err) << c.order.x << "," << c.order.cw;
    if (!c.err.empty()) continue;
    EXPECT_EQ(p.rect, c.want) << p.rect.left << "," << p.rect.top << "-" << p.rect.right << ","
                              << p.rect.bottom;
    EXPECT_DOUBLE_EQ(p.scale, c.scale);
  }
}

TEST(InkQueue, TakesEverythingInOrderAcrossThreads) {
  inkQueue q;
  std::thread a([&] {
    for (int i = 0; i < 500; ++i) q.push("marks", std::to_string(i));
  });
  std::vector<inkQueue::op> got;
  while (got.size() < 500) {
    for (auto& op : q.take()) got.push_back(std::move(op));
  }
  a.join();
  for (int i = 0; i < 500; ++i) ASSERT_EQ(got[i].arg, std::to_string(i));
  EXPECT_TRUE(q.take().empty());
}

}  // namespace
}  // namespace vantrel::gui
