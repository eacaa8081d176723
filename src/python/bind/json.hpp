#pragma once
// JSON values as plain Python data: objects as dict (in the order of their
// members), arrays as list, numbers as int or float, null as None.

#include <nlohmann/json_fwd.hpp>

#include "python/bind/object.hpp"

namespace qelm::py {

PyObject* json_to_py(const nlohmann::ordered_json& j);

}  // namespace qelm::py
