// The one part of the logger that reads the configuration store.
#include "config/config.hpp"
#include "log/log_config.hpp"

namespace qelm {

// Starts from the defaults and treats each key on its own, so one rejected value doesn't disturb
// the others.
QELMLogConfig QELMLogConfig::from_config(const QELMConfig& config) {
  QELMLogConfig out;
  if (const std::string* v = config.get_str(log_keys::kLevel)) out.level = level_from_text(*v);
  if (const std::string* v = config.get_str(log_keys::kSamplingDefault)) {
    if (auto rate = log_config_parse::sampling(*v)) out.sampling_default = *rate;
  }
  if (const std::string* v = config.get_str(log_keys::kFileName); v && !v->empty()) out.file_name = *v;
  // Unlike the numeric keys, a present value always decides here: "JSON" selects JSON, and other
  // text selects text lines.
  if (const std::string* v = config.get_str(log_keys::kFileFormat))
    out.json_format = log_config_parse::is_json_format(*v);
  // Kept unchecked: a word such as "daily" is stored and simply turns size rotation off, because
  // rotates_by_size() matches only "size".
  if (const std::string* v = config.get_str(log_keys::kRotateWhen); v && !v->empty()) out.rotate_when = *v;
  if (const std::string* v = config.get_str(log_keys::kMaxBytes)) {
    if (auto n = log_config_parse::max_bytes(*v)) out.max_bytes = *n;
  }
  if (const std::string* v = config.get_str(log_keys::kMaxBufferedRecords)) {
    // Shares the byte limit's parser, so "0" is rejected and the bound stays 65536.
    if (auto n = log_config_parse::max_bytes(*v)) out.max_buffered_records = *n;
  }
  if (auto v = config.get_bool(log_keys::kConsoleEnabled)) out.console_enabled = *v;
  if (auto v = config.get_bool(log_keys::kFileEnabled)) out.file_enabled = *v;
  if (auto v = config.get_bool(log_keys::kColorBlocks)) out.color_blocks = *v;
  return out;
}

}  // namespace qelm
