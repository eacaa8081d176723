// Loading: the environment and JSON, YAML and TOML files flattened into one
// store of dotted keys. Each format has its reader beside this file; the load
// reads the file and picks one.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "config/config.hpp"
#include "config/json_reader.hpp"
#include "config/reader_support.hpp"
#include "config/toml_reader.hpp"
#include "config/yaml_reader.hpp"
#include "core/standard_descriptors.hpp"
#include "core/utf8.hpp"

extern char** environ;

namespace qelm {
namespace {

using namespace config_text;

constexpr std::string_view kEnvPrefix = "QELM_";
constexpr std::string_view kEnvSeparator = "__";
constexpr std::string_view kIoFailed = "I/O operation failed: ";
constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

enum class FileFormat { None, Json, Yaml, Toml };

// The offset of the first byte that is not part of well-formed UTF-8, or npos.
std::size_t first_invalid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // ASCII eight bytes at a time.
    std::uint64_t word = 0;
    if (i + 8 <= text.size() && (std::memcpy(&word, text.data() + i, 8), (word & 0x8080808080808080ULL) == 0)) {
      i += 8;
      continue;
    }
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

// The environment variable `name` as a key, or empty when it supplies none.
std::string environment_key(std::string_view name) {
  if (!name.starts_with(kEnvPrefix)) return {};
  std::string_view rest = name.substr(kEnvPrefix.size());
  std::string key;
  key.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size();) {
    if (rest.substr(i, kEnvSeparator.size()) == kEnvSeparator) {
      key += '.';
      i += kEnvSeparator.size();
    } else {
      const char c = rest[i++];
      key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return key;
}

// A variable of ours that is not UTF-8 fails the read, naming it and the
// place of its first bad byte (in characters, from 1).
QELMResult<void> read_environment(QELMConfig& out) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view var(*entry);
    const std::size_t eq = var.find('=');
    if (eq == std::string_view::npos || !var.starts_with(kEnvPrefix)) continue;
    const std::string_view name = var.substr(0, eq);
    const std::string_view value = var.substr(eq + 1);
    for (const auto& [part, text] : {std::pair{"name", name}, std::pair{"value", value}}) {
      if (const std::size_t bad = first_invalid_utf8(text); bad != std::string_view::npos) {
        return fail(QELMError::io(kIoFailed + ErrorText::format("environment variable {}: {} did not contain valid "
                                                                "UTF-8 at column {}",
                                                                PeerText(name, 256), PeerText(part),
                                                                position_of(text, bad).column)));
      }
    }
    std::string key = environment_key(name);
    if (!key.empty()) out.set(key, value);
  }
  return {};
}

FileFormat format_of(const std::string& path) {
  const std::string ext = std::filesystem::path(path).extension().string();
  if (ext.size() < 2) return FileFormat::None;
  std::string lower = ext.substr(1);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "json") return FileFormat::Json;
  if (lower == "yaml" || lower == "yml") return FileFormat::Yaml;
  if (lower == "toml") return FileFormat::Toml;
  return FileFormat::None;
}

QELMError io_error(const std::string& path, const ErrorText& description) {
  return QELMError::io(kIoFailed + shown_path(path) + ": " + description);
}

// The whole file, or nullopt when nothing exists at `path` (links followed).
// Only a regular file is read, checked on the descriptor opened without
// blocking, so that a FIFO or a device can neither stall nor flood the load.
QELMResult<std::optional<std::string>> read_file(const std::string& path, std::uint64_t max_bytes) {
  const int fd =
      opened_above_standard([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); });
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return fail(io_error(path, ErrorText::system_message(errno)));
  }
  auto failed = [&](const ErrorText& description) {
    ::close(fd);
    return fail(io_error(path, description));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed(ErrorText::system_message(errno));
  if (S_ISDIR(st.st_mode)) return failed(ErrorText::system_message(EISDIR));
  if (!S_ISREG(st.st_mode)) return failed("not a regular file");
  const auto too_large = [&] { return failed(ErrorText::format("file larger than {} bytes", max_bytes)); };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  // Read in place, with room for a byte past the size it had, so that a file
  // that grew is seen to grow.
  const std::uint64_t cap = max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1;
  std::string content;
  std::size_t size = 0;
  int read_errno = 0;
  for (auto room = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size) + 1, cap));;
       room = static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t{room} * 2, cap))) {
    content.resize_and_overwrite(room, [&](char* data, std::size_t) {
      advise_huge_pages(data + size, room - size);
      while (size < room) {
        const ssize_t n = ::read(fd, data + size, room - size);
        if (n > 0) {
          size += static_cast<std::size_t>(n);
        } else if (n == 0) {
          break;
        } else if (errno != EINTR) {
          read_errno = errno;
          break;
        }
      }
      return size;
    });
    if (read_errno != 0) return failed(ErrorText::system_message(read_errno));
    if (size > max_bytes) return too_large();
    if (size < room) break;
  }
  ::close(fd);
  return std::optional<std::string>(std::move(content));
}

// Each document is flattened once it is read; a fault in a later one fails
// the file all the same.
QELMResult<void> load_yaml(const std::string& path, std::string_view text, const ConfigLoadLimits& limits,
                           QELMConfig& out) {
  const auto read = read_yaml_documents(
      text, limits, [&](const YamlValue& doc) { QELMConfigManager::flatten_yaml_value(doc, "", out); });
  if (!read) return fail(QELMError::yaml_error(shown_path(path) + ": " + read.error()));
  return {};
}

// Text that is not UTF-8 fails the read, at its first bad byte; the column
// counts characters.
QELMError invalid_utf8(const std::string& path, std::string_view text, std::size_t offset) {
  const auto at = position_of(text, offset);
  return io_error(path, ErrorText::format("{} at line {} column {}", Words(kInvalidUtf8), at.line, at.column));
}

QELMResult<void> load_file(const std::string& path, const ConfigLoadLimits& limits, QELMConfig& out) {
  auto content = read_file(path, limits.max_file_bytes);
  if (!content) return fail(std::move(content.error()));
  if (!*content) return {};
  const std::string& text = **content;
  const FileFormat format = format_of(path);
  if (const std::size_t bad = first_invalid_utf8(text); bad != std::string::npos) {
    return fail(invalid_utf8(path, text, bad));
  }
  switch (format) {
    case FileFormat::Json:
      return load_json(path, text, limits, out);
    case FileFormat::Yaml:
      return load_yaml(path, text, limits, out);
    case FileFormat::Toml:
      return load_toml(path, text, limits, out);
    case FileFormat::None:
      return {};
  }
  return {};
}

}  // namespace

QELMResult<QELMConfig> read_config_sources(const std::vector<ConfigSource>& sources, const ConfigLoadLimits& limits) {
  QELMConfig merged;
  for (const ConfigSource& source : sources) {
    if (const auto* file = std::get_if<ConfigSourceFile>(&source)) {
      if (auto r = load_file(file->path, limits, merged); !r) return fail(std::move(r.error()));
    } else if (auto r = read_environment(merged); !r) {
      return fail(std::move(r.error()));
    }
  }
  return merged;
}

// Without recursion: what aliases bring in may nest as deep as the reader allowed.
void QELMConfigManager::flatten_yaml_value(const YamlValue& doc, std::string_view prefix, QELMConfig& out) {
  using Kind = YamlValue::Kind;
  constexpr std::uint32_t kNone = YamlValue::kNone;
  if (doc.nodes.empty()) return;
  struct Frame {
    std::uint32_t child;
    std::size_t key_size;
    bool mapping;
    std::size_t index = 0;
  };
  std::vector<Frame> stack;
  std::string key(prefix);
  const auto visit = [&](std::uint32_t index) {
    const YamlValue::Node& n = doc.resolve(index);
    switch (n.kind) {
      case Kind::Mapping:
      case Kind::Sequence:
        if (n.first != kNone) stack.push_back(Frame{n.first, key.size(), n.kind == Kind::Mapping});
        break;
      case Kind::Null:
        out.set(key);
        break;
      case Kind::Plain:
        out.set(key, yaml_scalar_text(n.kind, doc.text(n)));
        break;
      case Kind::Quoted:
        out.set(key, doc.take_text(n));
        break;
      case Kind::Absent:
      case Kind::Alias:
        break;
    }
  };
  visit(0);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.child == kNone) {
      stack.pop_back();
      continue;
    }
    key.resize(f.key_size);
    std::uint32_t value = f.child;
    if (f.mapping) {
      value = doc.nodes[f.child].next;
      if (value == kNone) {
        f.child = kNone;
        continue;
      }
      const YamlValue::Node& name = doc.resolve(f.child);
      const bool replaced = doc.nodes[f.child].replaced;
      f.child = doc.nodes[value].next;
      const bool scalar = name.kind == Kind::Null || name.kind == Kind::Plain || name.kind == Kind::Quoted;
      if (replaced || !scalar || !yaml_key_is_string(name.kind, doc.text(name))) continue;
      push_name(key, doc.text(name));
    } else {
      f.child = doc.nodes[value].next;
      push_index(key, f.index++);
    }
    visit(value);  // may grow the stack: f is not used after it
  }
}

}  // namespace qelm
