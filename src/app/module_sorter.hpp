#pragma once
// Orders modules so that each comes after every module it depends on.

#include <vector>

#include "app/module.hpp"
#include "core/error.hpp"

namespace qelm::module_sorter {

// Layer by layer: every module whose dependencies are all placed is ready;
// ready modules go highest priority first, equal priorities by position in
// the remaining list. A dependency naming no module is MissingDependency
// (found in the first layer); a layer with nothing ready is
// CircularDependency listing every module left. On error all records are
// released.
QELMResult<std::vector<QELMModule>> sort_modules(std::vector<QELMModule> modules);

}  // namespace qelm::module_sorter
