#pragma once
// The tables keyed by text, each on the keyed hash (core/hash_mix.hpp): a
// table keyed by std::string or std::string_view on std::hash fails
// scripts/check-gates.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/hash_mix.hpp"

namespace qelm {

template <class V>
using KeyedMap = std::unordered_map<std::string, V, KeyedStringHash, std::equal_to<>>;
template <class V>
using KeyedMultimap = std::unordered_multimap<std::string, V, KeyedStringHash, std::equal_to<>>;
using KeyedSet = std::unordered_set<std::string, KeyedStringHash, std::equal_to<>>;
using KeyedMultiset = std::unordered_multiset<std::string, KeyedStringHash, std::equal_to<>>;
// Over views whose text outlives the table.
using KeyedViewSet = std::unordered_set<std::string_view, KeyedStringHash, std::equal_to<>>;

}  // namespace qelm
