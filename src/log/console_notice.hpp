#pragma once
// The library's own notices to standard error (a warning that has no logger
// to go to), written as the console writes its records: never a signal,
// never a wait past the no-progress bound, never into a descriptor that is
// not the host's standard error. A failure is dropped.

#include "core/error_text.hpp"

namespace qelm {

// Writes `line` and a line end.
void write_console_notice(const ErrorText& line) noexcept;

}  // namespace qelm
