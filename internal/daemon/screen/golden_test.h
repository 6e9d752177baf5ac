// The golden files of the status model's tests, in testdata/ beside them.
#pragma once

#include <string>

#include "base/golden_test.h"
#include "base/json.h"

namespace vantrel::screen {

inline void ExpectGolden(const std::string& name, const std::string& got) {
  base::ExpectGoldenFile(VANTREL_SCREEN_TESTDATA, name, got);
}

// A JSON document, kept indented so that a change reads line by line; the compact text written
// is exactly the golden's with its layout removed.
inline void ExpectGoldenJSON(const std::string& name, const std::string& compact) {
  base::Result<std::string> indented = base::json::Indent(compact, "", "  ");
  ASSERT_TRUE(indented.has_value()) << indented.error().Message() << "\n" << compact;
  ExpectGolden(name, *indented + "\n");
}

}  // namespace vantrel::screen
