/*
 * Looks up named settings, first in the process environment and then in a key=value file whose
 * path is in QELM_SERVICES_ENV. The file is parsed once, on the first lookup the environment can't
 * answer, and kept from then on.
 */
#include "support/services.hpp"

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

namespace qelm::test {
namespace {

const std::map<std::string, std::string, std::less<>>& settings() {
  static const auto values = [] {
    std::map<std::string, std::string, std::less<>> out;
    const char* path = std::getenv("QELM_SERVICES_ENV");
    if (!path) return out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      // Only the first '=' splits, so a=b=c gives "b=c". emplace keeps the earlier of two lines
      // with the same key.
      out.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
  }();
  return values;
}

}  // namespace

bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

std::optional<std::string> service_setting(std::string_view key) {
  if (const char* v = std::getenv(std::string(key).c_str())) return std::string(v);
  const auto& s = settings();
  if (auto it = s.find(key); it != s.end()) return it->second;
  return std::nullopt;
}

}  // namespace qelm::test
