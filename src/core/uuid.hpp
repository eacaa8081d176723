#pragma once
// Random identifiers.

#include <string>

namespace qelm {

// A version 4 UUID from the operating system's random source, in lower-case
// text form (36 characters).
std::string new_uuid_v4();

}  // namespace qelm
