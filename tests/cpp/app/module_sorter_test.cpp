/*
 * Feeds small dependency graphs to the module sorter and compares the resulting name order, or the
 * exact error, with a table. Each Spec becomes a real sync or async module through make;
 * sort_modules takes the list and returns it ordered or an error, and names reduces the result to
 * strings for comparison. The expected orders also fix how ties and leftovers are arranged, so a
 * change to the sorter's removal scheme can fail here even if dependencies are still respected.
 */
#include "app/module_sorter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qelm {
namespace {

// The defaults keep the tables short: {"A"} is a sync module with no dependencies and priority 0.
struct Spec {
  std::string name;
  std::vector<std::string> deps;
  std::int32_t priority = 0;
  bool async = false;
};

class SyncStub : public ServiceModule {
 public:
  explicit SyncStub(Spec s) : s_(std::move(s)) {}
  // The view points into s_, so it is valid as long as the stub lives.
  std::string_view name() const override { return s_.name; }
  std::int32_t priority() const override { return s_.priority; }
  std::vector<std::string> dependencies() const override { return s_.deps; }

 private:
  Spec s_;
};

class AsyncStub : public AsyncServiceModule {
 public:
  explicit AsyncStub(Spec s) : s_(std::move(s)) {}
  std::string_view name() const override { return s_.name; }
  std::int32_t priority() const override { return s_.priority; }
  std::vector<std::string> dependencies() const override { return s_.deps; }

 private:
  Spec s_;
};

// Specs are copied into the stubs, so the constant tables stay intact while the modules are moved
// into the sorter.
std::vector<QELMModule> make(const std::vector<Spec>& specs) {
  std::vector<QELMModule> out;
  for (const auto& s : specs) {
    if (s.async)
      out.emplace_back(std::make_unique<AsyncStub>(s));
    else
      out.emplace_back(std::make_unique<SyncStub>(s));
  }
  return out;
}

std::vector<std::string> names(const std::vector<QELMModule>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.emplace_back(m.name());
  return out;
}

struct OrderCase {
  const char* label;
  std::vector<Spec> input;
  std::vector<std::string> expected;
};

// Ready modules leave the remaining list by swapping in the last one. In the swap case A and D are
// ready in A B C D E: removing A puts E in front, removing D leaves E B C, and that is the order
// of the next layer. Within a layer a higher priority goes first, so Q and R with 5 precede P with
// 1.
TEST(ModuleSorter, OrdersByLayersPrioritiesAndSwapRemoval) {
  const std::vector<OrderCase> cases = {
      {"empty", {}, {}},
      {"dependency first", {{"B", {"A"}}, {"A"}}, {"A", "B"}},
      {"priority, ties in list order", {{"P", {}, 1}, {"Q", {}, 5}, {"R", {}, 5}}, {"Q", "R", "P"}},
      {"swap removal reorders the rest",
       {{"A"}, {"B", {"A"}}, {"C", {"A"}}, {"D"}, {"E", {"A"}}},
       {"A", "D", "E", "B", "C"}},
      {"three layers", {{"C", {"A", "B"}}, {"B", {"A"}}, {"A"}}, {"A", "B", "C"}},
      {"duplicate names both placed first", {{"N", {"M"}}, {"M"}, {"M"}}, {"M", "M", "N"}},
      {"built-ins placed between priorities",
       {{"F", {}, -1}, {"G", {}, 0}, {"QELM.LogAnalytics"}, {"QELM.LifecycleObserver"}},
       {"G", "QELM.LogAnalytics", "QELM.LifecycleObserver", "F"}},
      {"sync and async ordered together", {{"S", {"A"}}, {"A", {}, 0, true}}, {"A", "S"}},
  };
  for (const auto& c : cases) {
    auto r = module_sorter::sort_modules(make(c.input));
    ASSERT_TRUE(r) << c.label << ": " << r.error().message();
    EXPECT_EQ(names(*r), c.expected) << c.label;
  }
}

TEST(ModuleSorter, KeepsKindAndFailedFlag) {
  // Equal priorities and no dependencies keep x and y in place, so the checks below can use fixed
  // indexes.
  auto input = make({{"x", {}, 0, true}, {"y"}});
  // Set before sorting, to show that the flag travels with its module and does not spread to y.
  input[0].mark_failed();
  auto r = module_sorter::sort_modules(std::move(input));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].kind(), QELMModuleKind::Async);
  EXPECT_TRUE((*r)[0].failed());
  EXPECT_EQ((*r)[1].kind(), QELMModuleKind::Sync);
  EXPECT_FALSE((*r)[1].failed());
}

struct ErrorCase {
  const char* label;
  std::vector<Spec> input;
  QELMError expected;
  std::string message;
};

// A circular error lists whatever could not be placed, in remaining-list order, not the path of
// the cycle. In the cycle of three, A waits for C, yet the text reads A -> B -> C; W is listed
// although it merely depends on X.
TEST(ModuleSorter, ReportsMissingAndCircularDependencies) {
  const std::vector<ErrorCase> cases = {
      {"missing, first module in input order wins",
       {{"A", {"Z"}}, {"B", {"Y"}}},
       QELMError::missing_dependency("A", "Z"),
       "Module A depends on missing module: Z"},
      {"cycle of two, independent module placed",
       {{"X", {"Y"}}, {"Y", {"X"}}, {"Z"}},
       QELMError::circular_dependency({"X", "Y"}),
       "Circular dependency detected: X -> Y"},
      {"cycle of three",
       {{"A", {"C"}}, {"B", {"A"}}, {"C", {"B"}}},
       QELMError::circular_dependency({"A", "B", "C"}),
       "Circular dependency detected: A -> B -> C"},
      {"self dependency", {{"S", {"S"}}}, QELMError::circular_dependency({"S"}), "Circular dependency detected: S"},
      {"dependents of a cycle are listed, in remaining-list order",
       {{"X", {"Y"}}, {"Y", {"X"}}, {"Z"}, {"W", {"X"}}},
       // Z at position 2 is taken out and W moves into its place.
       QELMError::circular_dependency({"X", "Y", "W"}),
       "Circular dependency detected: X -> Y -> W"},
  };
  for (const auto& c : cases) {
    auto r = module_sorter::sort_modules(make(c.input));
    // Stops at the first case that sorts successfully, since reading error() below needs a failed
    // result.
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error(), c.expected) << c.label << ": " << r.error().debug_text();
    EXPECT_EQ(r.error().message(), c.message) << c.label;
  }
}

}  // namespace
}  // namespace qelm
