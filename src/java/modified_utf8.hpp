#pragma once
// Text between the library's UTF-8 and the JNI's modified UTF-8.
//
// Modified UTF-8 writes U+0000 as C0 80 and a character above U+FFFF as its
// two UTF-16 surrogates, three bytes each. A Java string may also hold a lone
// surrogate, which is not UTF-8: the library never sees one (library text
// holding its three-byte form still reaches Java as that surrogate).

#include <string>
#include <string_view>

namespace qelm::java {

// Library text to modified UTF-8 (without the terminating zero byte). A byte
// that is neither well-formed UTF-8 nor a three-byte surrogate becomes U+FFFD.
std::string to_modified_utf8(std::string_view text);

// Modified UTF-8 to library text: C0 80 becomes U+0000 and a surrogate pair
// its four-byte form. When any other sequence is not well-formed UTF-8 (a
// lone surrogate, for one), the whole byte string is instead taken as UTF-8
// with each invalid sequence replaced by U+FFFD.
std::string from_modified_utf8(std::string_view bytes);

}  // namespace qelm::java
