#include "core/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/uuid_check.hpp"

namespace qelm {
namespace {

using test::is_uuid_v4;

// One at a time, and drawn in batches (each thread its own, past several refills).
TEST(UuidV4, FormatVersionVariantAndDistinctAcrossThreads) {
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<std::string>> ids(2 * kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      UuidBatch batch;
      for (int i = 0; i < kEach; ++i) {
        ids[t].push_back(new_uuid_v4());
        ids[kThreads + t].push_back(batch.next());
      }
    });
  for (auto& t : threads) t.join();
  std::set<std::string> seen;
  std::set<char> variants;
  for (const auto& list : ids) {
    for (const auto& id : list) {
      ASSERT_TRUE(is_uuid_v4(id)) << id;
      variants.insert(id[19]);
      seen.insert(id);
    }
  }
  EXPECT_EQ(seen.size(), std::size_t{2 * kThreads * kEach});
  EXPECT_EQ(variants.size(), 4u);  // the two free variant bits are random too
}

}  // namespace
}  // namespace qelm
