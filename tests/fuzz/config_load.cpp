// Configuration files of one format (QELM_FUZZ_EXTENSION) loaded as an
// application loads them: the input is written to a file and read back.
// A load either succeeds or fails with an error naming the file.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "config/config.hpp"

namespace {

std::string input_path() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/qelm-fuzz-" + std::to_string(getpid()) + QELM_FUZZ_EXTENSION;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = input_path();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // Smaller bounds than the defaults keep each run quick; the checks are the same.
  qelm::ConfigLoadLimits limits;
  limits.max_file_bytes = 1 << 20;
  limits.max_yaml_alias_nodes = 20'000;
  limits.max_yaml_alias_bytes = 1 << 20;
  limits.max_key_bytes = 4096;
  limits.max_output_bytes = 4 << 20;
  auto loaded = qelm::read_config_sources({qelm::ConfigSourceFile{path}}, limits);
  if (loaded) {
    const auto keys = loaded->keys();
    for (const auto& k : keys)
      if (!loaded->get_str(k)) std::abort();  // every key listed reads back
  } else if (loaded.error().message().find(path) == std::string::npos) {
    std::abort();  // a failed load names the file
  }
  return 0;
}
