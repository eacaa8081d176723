#pragma once
// Validation of JSON documents against a small subset of JSON Schema: the
// keywords type, required, minLength, maxLength, pattern and enum, applied to
// the document's top-level value. Other keywords are ignored.

#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "validation/result.hpp"

namespace qelm {

inline constexpr std::string_view kInvalidSchemaPrefix = "Invalid schema: ";
inline constexpr std::string_view kInvalidJsonPrefix = "Invalid JSON: ";
// Schemas and documents nest at most this deep.
inline constexpr std::size_t kMaxJsonDepth = 127;

class QELMSchemaValidator {
 public:
  // InvalidInput("Invalid schema: <reason>") when `schema` is not JSON, not an
  // object, or holds one of the six keywords in a form that cannot be evaluated.
  static QELMResult<QELMSchemaValidator> create(std::string_view schema);

  // A document that is not JSON gives one error (field "root", code "INVALID_JSON").
  QELMValidationResult validate_json(std::string_view data) const;

  struct Compiled;

 private:
  explicit QELMSchemaValidator(std::shared_ptr<const Compiled> schema) : schema_(std::move(schema)) {}
  std::shared_ptr<const Compiled> schema_;
};

}  // namespace qelm
