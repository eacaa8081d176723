#include <cstdlib>
#include <cstring>
#include <string_view>

#include "qelm/qelm.h"

namespace {
constexpr std::string_view kVersion = "0.1.8-beta.3";

char* new_c_string(std::string_view text) {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}
}  // namespace

extern "C" {

int qelm_init(void) { return 0; }
void qelm_cleanup(void) {}
char* qelm_version(void) { return new_c_string(kVersion); }
void qelm_string_free(char* s) { std::free(s); }
}
