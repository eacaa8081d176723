// The loader against a second, strict reading of the same text: the library
// parses it whole and the parsed tree is flattened. Where the loader loads,
// the library reads the text and the two stores are equal; where the library
// refuses it, so does the loader. Bounds are off but the nesting bound, whose
// refusals are left out; so are JSON texts with the numbers the loader keeps
// otherwise than the library ("-0", integers past 64 bits).
#include <toml++/toml.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "config/config.hpp"

namespace {

using Entries = std::map<std::string, std::string>;

Entries entries(const qelm::QELMConfig& c) {
  Entries out;
  const auto keys = c.keys();
  const auto values = c.values();
  for (std::size_t i = 0; i < keys.size(); ++i) out.emplace(keys[i], values[i]);
  return out;
}

std::string input_path() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/qelm-fuzz-diff-" + std::to_string(getpid()) + QELM_FUZZ_EXTENSION;
}

// The library's reading: the flattened store, or nothing when it refuses.
std::optional<qelm::QELMConfig> second_reading(std::string_view text) {
  qelm::QELMConfig out;
  if constexpr (std::string_view(QELM_FUZZ_EXTENSION) == ".json") {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    qelm::QELMConfigManager::flatten_json_value(doc, "", out);
  } else {
    try {
      const toml::table doc = toml::parse(text);
      qelm::QELMConfigManager::flatten_toml_value(doc, "", out);
    } catch (const toml::parse_error&) {
      return std::nullopt;
    }
  }
  return out;
}

// Texts whose numbers the loader keeps otherwise than the library does.
bool special_numbers(std::string_view text) {
  if constexpr (std::string_view(QELM_FUZZ_EXTENSION) != ".json") return false;
  if (text.find("-0") != std::string_view::npos) return true;
  std::size_t run = 0;
  for (const char c : text) {
    run = c >= '0' && c <= '9' ? run + 1 : 0;
    if (run >= 19) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = input_path();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  qelm::ConfigLoadLimits limits;
  limits.max_file_bytes = 1 << 20;
  limits.max_key_bytes = UINT64_MAX;
  limits.max_output_bytes = UINT64_MAX;
  const auto loaded = qelm::read_config_sources({qelm::ConfigSourceFile{path}}, limits);
  if (!loaded) {
    const std::string& message = loaded.error().message();
    // The nesting bound and UTF-8 are the loader's own refusals.
    if (message.find("nesting deeper than") != std::string::npos ||
        message.find("too many parts") != std::string::npos ||
        message.find("did not contain valid UTF-8") != std::string::npos) {
      return 0;
    }
  }
  if (special_numbers(text)) return 0;
  const auto second = second_reading(text);
  if (static_cast<bool>(loaded) != second.has_value()) std::abort();  // one verdict
  if (loaded && entries(*loaded) != entries(*second)) std::abort();   // one store
  return 0;
}
