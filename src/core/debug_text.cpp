/*
 * Renders text so that its ends, invisible characters and broken bytes can be seen. append_quoted
 * decodes one code point at a time, tries the short escapes first, then asks needs_unicode_escape,
 * and otherwise copies the source bytes. The string and list forms both go through it, so they
 * escape alike.
 */
#include "core/debug_text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace qelm {
namespace {

bool needs_unicode_escape(UChar32 c) {
  // U+0020 is itself a space separator, so without this exit the switch would escape it.
  if (c == U' ') return false;
  // Combining marks such as U+0301 would merge with the character before them, even the opening
  // quote; the categories below don't cover them.
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < len) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    // U8_NEXT has already moved i past the ill-formed bytes, so start to i covers just those; a
    // lone 0xff gives \xff.
    if (c < 0) {
      for (int32_t j = start; j < i; ++j) out += fmt::format("\\x{:02x}", s[j]);
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case 0:
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      default:
        break;
    }
    if (needs_unicode_escape(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    } else {
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  out.push_back('"');
}

std::string quote_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

std::string quoted_list(std::span<const std::string> texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    append_quoted(out, texts[i]);
  }
  out += "]";
  return out;
}

}  // namespace qelm
