#pragma once
// The text of OpenSSL's oldest queued error, shared by its users.

#include <string>
#include <string_view>

namespace qelm {

// OpenSSL's text for the oldest error on this thread's queue, which it
// then clears; `fallback` when the queue holds none.
std::string openssl_error_text(std::string_view fallback);

}  // namespace qelm
