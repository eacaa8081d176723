// Configuration files of one format (QELM_FUZZ_EXTENSION) loaded as an
// application loads them: the input is written to a file and read back.
// A load either succeeds or fails with an error naming the file.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>

#include "config/config.hpp"

namespace {

std::string input_path() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/qelm-fuzz-" + std::to_string(getpid()) + QELM_FUZZ_EXTENSION;
}

// Bounds small enough for inputs of a few KiB to reach, chosen by a hash of
// the input so that the seeds keep their text: each bound is now one a file
// passes, now far above it.
qelm::ConfigLoadLimits limits_for(const std::uint8_t* data, std::size_t size) {
  std::uint64_t h = 0xCBF29CE484222325ULL;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001B3ULL;
  const auto pick = [&](std::initializer_list<std::uint64_t> choices) {
    const std::uint64_t at = h % choices.size();
    h /= choices.size();
    return *(choices.begin() + at);
  };
  qelm::ConfigLoadLimits limits;
  limits.max_file_bytes = 1 << 20;
  limits.max_key_bytes = pick({8, 40, 300, 4096});
  limits.max_output_bytes = pick({24, 200, 2000, 4 << 20});
  limits.max_yaml_alias_nodes = pick({3, 50, 20'000});
  limits.max_yaml_alias_bytes = pick({16, 500, 1 << 20});
  return limits;
}

// The refusals of the bounds that limits_for sets.
bool is_bound_fault(std::string_view message) {
  for (const std::string_view text :
       {": key longer than ", ": keys and values longer than ", ": file larger than ", "aliases expand to too many "}) {
    if (message.find(text) != std::string_view::npos) return true;
  }
  return false;
}

qelm::ConfigLoadLimits unbounded_limits() {
  qelm::ConfigLoadLimits limits;
  limits.max_key_bytes = limits.max_output_bytes = limits.max_yaml_alias_nodes = limits.max_yaml_alias_bytes =
      UINT64_MAX;
  return limits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = input_path();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const qelm::ConfigLoadLimits limits = limits_for(data, size);
  auto loaded = qelm::read_config_sources({qelm::ConfigSourceFile{path}}, limits);
  if (loaded) {
    // Every key listed reads back, and what the file gave is within its bounds.
    const auto keys = loaded->keys();
    std::uint64_t given = 0;
    for (const auto& k : keys) {
      const std::string* value = loaded->get_str(k);
      if (!value || k.size() > limits.max_key_bytes) std::abort();
      given += k.size() + value->size();
    }
    if (given > limits.max_output_bytes) std::abort();
  } else if (loaded.error().message().find(path) == std::string::npos) {
    std::abort();  // a failed load names the file
  } else if (!is_bound_fault(loaded.error().message())) {
    // A fault of the text's own is the text's first fault whatever the
    // bounds: the load without them fails with it too.
    auto unbounded = qelm::read_config_sources({qelm::ConfigSourceFile{path}}, unbounded_limits());
    if (unbounded || unbounded.error().message() != loaded.error().message()) std::abort();
  }
  return 0;
}
