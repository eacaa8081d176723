// Lock error debug form.
#include <gtest/gtest.h>

#include "core/lock_error.hpp"

namespace qelm {
namespace {

TEST(LockError, DisplayAndDebugForms) {
  struct Row {
    QELMLockError e;
    const char* display;
    const char* debug;
  };
  // The display form copies the context raw, while the debug form quotes and escapes it: the quote
  // mark and line end in the last row stay as they are in the first and become \" and \n in the
  // second. An empty context leaves the prefix's trailing space.
  const std::vector<Row> rows = {
      {{"cache", true},
       "Lock poisoned during acquisition: cache",
       "QELMLockError { context: \"cache\", is_poisoned: true }"},
      {{"cache", false}, "Lock acquisition failed: cache", "QELMLockError { context: \"cache\", is_poisoned: false }"},
      {{"", false}, "Lock acquisition failed: ", "QELMLockError { context: \"\", is_poisoned: false }"},
      {{"a\"b\nc", false},
       "Lock acquisition failed: a\"b\nc",
       "QELMLockError { context: \"a\\\"b\\nc\", is_poisoned: false }"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.e.message(), r.display);
    EXPECT_EQ(debug_text(r.e), r.debug);
  }
}

}  // namespace
}  // namespace qelm
