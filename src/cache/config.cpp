/*
 * Looks up the display name and the qualified name of a backend type in one table.
 */
#include "cache/config.hpp"

namespace qelm {
namespace {

struct BackendTypeTexts {
  std::string_view name;
  std::string_view repr;
};
// Rows follow the enumerators' numeric values, which serve as the index: Redis = 1 picks the
// second row.
constexpr BackendTypeTexts kBackendTypeTexts[] = {
    {"Memory", "QELMCacheBackendType.Memory"},
    {"Redis", "QELMCacheBackendType.Redis"},
    {"Hybrid", "QELMCacheBackendType.Hybrid"},
};

}  // namespace

std::string_view backend_type_name(QELMCacheBackendType type) {
  return kBackendTypeTexts[static_cast<std::size_t>(type)].name;
}

std::string_view backend_type_repr(QELMCacheBackendType type) {
  return kBackendTypeTexts[static_cast<std::size_t>(type)].repr;
}

}  // namespace qelm
