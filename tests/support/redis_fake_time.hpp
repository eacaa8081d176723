#pragma once
// Redis options whose waits are recorded instead of slept and whose clock
// moves only when the test says so.

#include <chrono>
#include <memory>
#include <vector>

#include "net/redis_connection.hpp"

namespace qelm::test {

struct FakeTime {
  std::vector<std::chrono::milliseconds> sleeps;
  std::shared_ptr<std::chrono::steady_clock::duration> offset = std::make_shared<std::chrono::steady_clock::duration>();

  QELMRedisOptions options() {
    QELMRedisOptions o;
    o.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
    o.now = [off = offset] { return std::chrono::steady_clock::time_point() + *off; };
    return o;
  }
  void advance(std::chrono::milliseconds d) { *offset += d; }
};

}  // namespace qelm::test
