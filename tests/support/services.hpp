#pragma once
// Where the test services are: the env file written by scripts/start-services.
// With CI=true a missing service fails the test; elsewhere it is skipped.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace qelm::test {

bool running_in_ci();
// A value of the services env file (or of the process environment, which wins).
std::optional<std::string> service_setting(std::string_view key);

}  // namespace qelm::test

// Declares `const std::string var` holding the setting, or skips/fails.
#define QELM_REQUIRE_SETTING(var, key)                                                    \
  auto var##_opt_ = ::qelm::test::service_setting(key);                                   \
  if (!var##_opt_) {                                                                      \
    if (::qelm::test::running_in_ci()) FAIL() << "service setting " << key << " missing"; \
    GTEST_SKIP() << "service setting " << key << " missing: run scripts/start-services";  \
  }                                                                                       \
  const std::string var = *var##_opt_
