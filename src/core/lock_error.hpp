#pragma once
// Debug form of the lock error (the type itself lives with QELMError).

#include <string>

#include "core/error.hpp"

namespace qelm {

// QELMLockError { context: "cache", is_poisoned: false }
std::string debug_text(const QELMLockError& error);

}  // namespace qelm
