// Loads racing readers on one shared configuration store: every snapshot
// and every read comes whole from one load, and no reader goes back in time.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "support/temp_dir.hpp"

namespace qelm {
namespace {

constexpr int kKeys = 16;

void write_version(const std::filesystem::path& file, char source, int version) {
  std::ofstream out(file, std::ios::trunc);
  out << "{";
  for (int k = 0; k < kKeys; ++k) out << (k ? "," : "") << "\"k" << k << "\": \"" << source << version << "\"";
  out << "}";
}

TEST(ConfigStress, LoadsOfTwoCopiesRaceReadersAndEveryStoreIsWhole) {
  test::TempDir dir;
  constexpr int kLoads = 150, kReaders = 4;
  QELMConfigManager shared;
  // Copies share the store and have sources of their own.
  QELMConfigManager a = shared, b = shared;
  a.add_file_source((dir.path() / "a.json").string());
  b.add_file_source((dir.path() / "b.json").string());

  std::atomic<int> loaders_left{2};
  std::atomic<int> faults{0};
  auto loader = [&](QELMConfigManager& m, char source) {
    const auto file = dir.path() / (std::string(1, source) + ".json");
    for (int v = 1; v <= kLoads; ++v) {
      write_version(file, source, v);
      if (!m.load()) ++faults;
    }
    --loaders_left;
  };
  std::vector<std::thread> threads;
  threads.emplace_back(loader, std::ref(a), 'a');
  threads.emplace_back(loader, std::ref(b), 'b');
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&] {
      int last_seen[2] = {0, 0};
      while (loaders_left > 0) {
        const QELMConfig snapshot = shared.config();
        if (snapshot.len() == 0) continue;  // before the first load
        const auto first = snapshot.get("k0");
        if (snapshot.len() != kKeys || !first) {
          ++faults;
          continue;
        }
        for (int k = 1; k < kKeys; ++k)
          if (snapshot.get("k" + std::to_string(k)) != first) ++faults;
        // A load by one copy never undoes a later load by the same copy.
        const int which = (*first)[0] - 'a';
        const int version = std::stoi(first->substr(1));
        if (version < last_seen[which]) ++faults;
        last_seen[which] = version;
        if (auto one = shared.get("k" + std::to_string(version % kKeys)); !one || one->size() < 2) ++faults;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(faults, 0);
  const auto last = shared.get("k0");
  ASSERT_TRUE(last);
  EXPECT_TRUE(*last == "a" + std::to_string(kLoads) || *last == "b" + std::to_string(kLoads)) << *last;
}

}  // namespace
}  // namespace qelm
