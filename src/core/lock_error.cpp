/*
 * Builds the one-line debug form of a lock error, with its context passed through append_quoted.
 */
#include "core/lock_error.hpp"

#include "core/debug_text.hpp"

namespace qelm {

std::string debug_text(const QELMLockError& error) {
  std::string out = "QELMLockError { context: ";
  append_quoted(out, error.context);
  out += ", is_poisoned: ";
  out += error.is_poisoned ? "true" : "false";
  out += " }";
  return out;
}

}  // namespace qelm
