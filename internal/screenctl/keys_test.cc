#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "internal/screenctl/screenctl.h"

namespace vantrel::screenctl {
namespace {

using ::testing::ElementsAreArray;

TEST(ParseKeys, ChordsBecomeKeyCodeNames) {
  struct Case {
    const char* text;
    std::vector<std::string> codes;
  };
  const Case cases[] = {
      {"ctrl+s", {"ControlLeft", "KeyS"}},
      {"Ctrl+S", {"ControlLeft", "KeyS"}},
      {" ctrl + shift + t ", {"ControlLeft", "ShiftLeft", "KeyT"}},
      {"ctrl+plus", {"ControlLeft", "Equal"}},
      {"control+alt+delete", {"ControlLeft", "AltLeft", "Delete"}},
      {"win+cmd+meta", {"MetaLeft", "MetaLeft", "MetaLeft"}},
      {"return", {"Enter"}},
      {"ESC", {"Escape"}},
      {"hangul+hanja+menu", {"Lang1", "Lang2", "ContextMenu"}},
      {"shift+7", {"ShiftLeft", "Digit7"}},
      {"F12", {"F12"}},
      {"f5", {"F5"}},
      {"f13", {"F13"}},  // no range check
      {"f0", {"F0"}},
      {"NumpadEnter", {"NumpadEnter"}},  // passed on as written
      {"fx", {"fx"}},
      {"pageup+pagedown+up+down+left+right", {"PageUp", "PageDown", "ArrowUp", "ArrowDown",
                                               "ArrowLeft", "ArrowRight"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<std::vector<std::string>> got = ParseKeys(c.text);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_THAT(*got, ElementsAreArray(c.codes));
  }
}

TEST(ParseKeys, EmptyPartsAreRefused) {
  for (const char* text : {"ctrl++c", "", "ctrl+", "+a", " + "}) {
    SCOPED_TRACE(text);
    base::Result<std::vector<std::string>> got = ParseKeys(text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              base::Sprintf("keys %q has an empty part (write ctrl+c, not ctrl++c; the plus key "
                            "is \"plus\")",
                            std::string(text)));
  }
}

}  // namespace
}  // namespace vantrel::screenctl
