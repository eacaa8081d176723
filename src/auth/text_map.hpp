#pragma once
// Hash maps keyed by text that std::string_view probes find without a copy.
// Their keys (tokens, session ids, user ids) come from outside: keyed hashing.

#include <functional>
#include <string>
#include <unordered_map>

#include "core/hash_mix.hpp"

namespace qelm::auth_detail {

using TextHash = KeyedStringHash;

template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

}  // namespace qelm::auth_detail
