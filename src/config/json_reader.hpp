#pragma once
// The JSON reader of the configuration load.

#include <string>
#include <string_view>

#include "config/config.hpp"

namespace qelm {

// Flattens the JSON text of the file at `path` into `out`; a fault fails
// naming the file, the line and the column.
QELMResult<void> load_json(const std::string& path, std::string_view text, const ConfigLoadLimits& limits,
                           QELMConfig& out);

}  // namespace qelm
