/*
 * Orders modules by peeling off layers. Each round indexes the names still remaining, collects the
 * modules that wait for none of them, sorts these by priority and moves them through taken into
 * placed. A module's dependencies therefore lie in earlier layers, and an error return drops
 * everything held so far.
 */
#include "app/module_sorter.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>

#include "core/keyed_table.hpp"

namespace qelm::module_sorter {

QELMResult<std::vector<QELMModule>> sort_modules(std::vector<QELMModule> modules) {
  std::vector<QELMModule> remaining = std::move(modules);
  std::vector<QELMModule> placed;
  placed.reserve(remaining.size());
  KeyedSet placed_names;

  struct Ready {
    std::int32_t priority;
    std::size_t position;
  };

  while (!remaining.empty()) {
    KeyedViewSet index;
    for (const auto& m : remaining) index.insert(m.name());

    std::vector<Ready> ready;
    for (std::size_t pos = 0; pos < remaining.size(); ++pos) {
      std::size_t waiting = 0;
      for (const auto& dep : remaining[pos].dependencies()) {
        // Remaining names are tested first, so if two modules share a name, their dependents wait
        // until both are placed.
        if (index.contains(dep)) {
          ++waiting;
        } else if (!placed_names.contains(dep)) {
          return fail(QELMError::missing_dependency(PeerText(remaining[pos].name()), PeerText(dep)));
        }
      }
      if (waiting == 0) ready.push_back({0, pos});
    }

    // A module that lists itself also ends here, since its own name stays in the index.
    if (ready.empty()) {
      std::vector<ErrorText> names;
      names.reserve(remaining.size());
      for (const auto& m : remaining) names.emplace_back(PeerText(m.name()));
      return fail(QELMError::circular_dependency(std::move(names)));
    }

    for (auto& r : ready) r.priority = remaining[r.position].priority();
    // ready was filled in ascending position, so a stable sort keeps list order among equal
    // priorities.
    std::stable_sort(ready.begin(), ready.end(),
                     [](const Ready& a, const Ready& b) { return a.priority > b.priority; });

    // Take the ready records out, highest position first; each removal moves
    // the last record of the list into the freed slot.
    std::vector<std::size_t> order(ready.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Going from high to low keeps the lower positions valid. With five records and 1 and 3 ready,
    // slot 3 receives record 4, then slot 1 receives it in turn, leaving 0, 4, 2.
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return ready[a].position > ready[b].position; });
    std::vector<std::optional<QELMModule>> taken(ready.size());
    for (std::size_t i : order) {
      const std::size_t pos = ready[i].position;
      taken[i].emplace(std::move(remaining[pos]));
      if (pos + 1 != remaining.size()) remaining[pos] = std::move(remaining.back());
      remaining.pop_back();
    }

    for (auto& t : taken) {
      // The name must be read before the move, which leaves the record without a module to ask.
      placed_names.emplace(t->name());
      placed.push_back(std::move(*t));
    }
  }
  return placed;
}

}  // namespace qelm::module_sorter
