// C pointers of the C face: a handle table token carried in a pointer. The
// pointer is never dereferenced, only turned back into its token.
#pragma once

#include <cstdint>

namespace qelm::c_api {

static_assert(sizeof(void*) == sizeof(std::uint64_t), "a token must fit in a pointer");

template <class Opaque>
Opaque* pointer_of(std::uint64_t token) {
  return reinterpret_cast<Opaque*>(static_cast<std::uintptr_t>(token));
}

inline std::uint64_t token_of(const void* pointer) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

}  // namespace qelm::c_api
