#include "core/writer_preferring_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace qelm {
namespace {

using namespace std::chrono_literals;

// A reader inside, a writer waiting: from the moment the writer waits no new
// reader gets in, and the writer goes first once the reader leaves.
TEST(WriterPreferringSharedMutex, NoNewReaderWhileAWriterWaits) {
  WriterPreferringSharedMutex m;
  m.lock_shared();
  std::atomic<bool> written{false};
  std::thread writer([&] {
    std::unique_lock lock(m);
    written = true;
  });
  // New readers get in until the writer has begun to wait; far more time
  // than the writer needs to get there.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() < give_up) {
    if (m.try_lock_shared()) {
      m.unlock_shared();
      std::this_thread::sleep_for(100us);
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused) << "new readers kept getting in while a writer waited";
  EXPECT_FALSE(written.load());
  m.unlock_shared();
  writer.join();
  EXPECT_TRUE(written.load());
  ASSERT_TRUE(m.try_lock_shared());  // and readers come in again
  EXPECT_FALSE(m.try_lock());
  m.unlock_shared();
}

// Readers that take turns without a pause never keep a writer out: each of
// its acquisitions waits only for the readers inside at that moment.
TEST(WriterPreferringSharedMutex, WritersGetInAmongAStreamOfReaders) {
  WriterPreferringSharedMutex m;
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  long value = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 7; ++i)
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        std::shared_lock lock(m);
        EXPECT_GE(value, 0);
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  while (reads.load() < 1000) std::this_thread::yield();  // the stream runs
  for (int i = 0; i < 200; ++i) {
    std::unique_lock lock(m);
    ++value;
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(value, 200);
}

}  // namespace
}  // namespace qelm
