#pragma once
// Whether a text is an absolute URL by the WHATWG URL Standard's basic
// parser without a base. Written here because no packaged library follows
// that standard (RFC 3986 parsers differ on empty hosts, IPv4 forms and IDNA);
// only success or failure is kept, nothing is serialised.

#include <string_view>

namespace qelm::validation {

bool is_absolute_url(std::string_view input);

}  // namespace qelm::validation
