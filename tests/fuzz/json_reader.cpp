// The strict JSON reader walked value by value, and the same text skipped
// whole: both must agree on whether it is one well-formed document.
#include "core/json_reader.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using qelm::JsonKind;
using qelm::JsonReader;
using qelm::QELMResult;

// Reads every value by its kind; `skip_some` leaves every other member unread
// (next_member skips it) to take that path too.
QELMResult<void> walk(JsonReader& r, bool skip_some) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case JsonKind::Object: {
      if (auto b = r.begin_object(); !b) return b;
      std::string key;
      for (int i = 0;; ++i) {
        auto more = r.next_member(key);
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        if (skip_some && i % 2) continue;
        if (auto w = walk(r, skip_some); !w) return w;
      }
    }
    case JsonKind::Array: {
      if (auto b = r.begin_array(); !b) return b;
      for (;;) {
        auto more = r.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        if (auto w = walk(r, skip_some); !w) return w;
      }
    }
    case JsonKind::String: {
      auto s = r.read_string();
      if (!s) return std::unexpected(s.error());
      return {};
    }
    case JsonKind::Bool: {
      auto b = r.read_bool();
      if (!b) return std::unexpected(b.error());
      return {};
    }
    case JsonKind::Null:
      return r.read_null();
    case JsonKind::Number: {
      auto n = r.read_number();
      if (!n) return std::unexpected(n.error());
      return {};
    }
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool skip_some = data[0] & 1;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  JsonReader walked(text);
  auto w = walk(walked, skip_some);
  if (w) w = walked.finish();

  JsonReader skipped(text);
  auto s = skipped.skip_value();
  if (s) s = skipped.finish();

  if (w.has_value() != s.has_value()) std::abort();
  if (!w && w.error().text().find(" at line ") == std::string::npos) std::abort();  // every fault has its position
  return 0;
}
