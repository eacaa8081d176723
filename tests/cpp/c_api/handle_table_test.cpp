#include "c_api/handle_table.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {
using qelm::handles::HandleKind;
using qelm::handles::HandleTable;

inline constexpr HandleKind<std::string> kText{"Text"};
inline constexpr HandleKind<std::string> kOtherText{"OtherText"};
inline constexpr HandleKind<int> kNumber{"Number"};

TEST(HandleTable, FindsOnlyLiveHandlesOfTheirKind) {
  auto& table = HandleTable::instance();
  const auto token = table.insert(kText, std::make_shared<std::string>("a"));
  ASSERT_NE(token, 0u);
  ASSERT_NE(table.find(kText, token), nullptr);
  EXPECT_EQ(*table.find(kText, token), "a");
  EXPECT_EQ(table.find(kOtherText, token), nullptr);  // same type, other kind
  EXPECT_EQ(table.find(kNumber, token), nullptr);
  EXPECT_EQ(table.find(kText, 0), nullptr);
  EXPECT_EQ(table.find(kText, token + (1ull << 40)), nullptr);  // other generation
  EXPECT_EQ(table.find(kText, 0x7fffffffull), nullptr);         // slot never made

  EXPECT_FALSE(table.release(kNumber, token));
  EXPECT_TRUE(table.release(kText, token));
  EXPECT_FALSE(table.release(kText, token));  // double free frees nothing
  EXPECT_EQ(table.find(kText, token), nullptr);
}

TEST(HandleTable, ReusedSlotRefusesTheOldToken) {
  auto& table = HandleTable::instance();
  const auto first = table.insert(kNumber, std::make_shared<int>(1));
  ASSERT_TRUE(table.release(kNumber, first));
  const auto second = table.insert(kNumber, std::make_shared<int>(2));
  EXPECT_NE(first, second);
  EXPECT_EQ(table.find(kNumber, first), nullptr);
  ASSERT_NE(table.find(kNumber, second), nullptr);
  EXPECT_EQ(*table.find(kNumber, second), 2);
  EXPECT_TRUE(table.release(kNumber, second));
}

TEST(HandleTable, TakeConsumesAndAReferenceOutlivesRelease) {
  auto& table = HandleTable::instance();
  const auto token = table.insert(kText, std::make_shared<std::string>("kept"));
  auto held = table.find(kText, token);
  EXPECT_TRUE(table.release(kText, token));
  EXPECT_EQ(*held, "kept");  // a call in flight still sees its object

  const auto other = table.insert(kText, std::make_shared<std::string>("moved"));
  auto taken = table.take(kText, other);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, "moved");
  EXPECT_EQ(table.take(kText, other), nullptr);
}

TEST(HandleTable, ThreadsRaceReleasesAgainstLookups) {
  auto& table = HandleTable::instance();
  const auto before = table.size();
  std::atomic<bool> stop{false};
  std::vector<std::uint64_t> shared_tokens(64);
  for (auto& t : shared_tokens) t = table.insert(kNumber, std::make_shared<int>(7));
  std::atomic<int> freed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (auto t : shared_tokens) {
        if (table.release(kNumber, t)) ++freed;
      }
    });
    threads.emplace_back([&] {
      while (!stop.load()) {
        for (auto t : shared_tokens) {
          if (auto p = table.find(kNumber, t)) {
            EXPECT_EQ(*p, 7);
          }
        }
        const auto mine = table.insert(kText, std::make_shared<std::string>("x"));
        EXPECT_TRUE(table.release(kText, mine));
      }
    });
  }
  for (int i = 0; i < 8; i += 2) threads[i].join();
  stop = true;
  for (int i = 1; i < 8; i += 2) threads[i].join();
  EXPECT_EQ(freed.load(), 64);  // each handle freed exactly once
  EXPECT_EQ(table.size(), before);
}
}  // namespace
