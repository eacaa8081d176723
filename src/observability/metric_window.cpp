#include "observability/metric_window.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <random>

namespace qelm {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Entry {
  double value;
  std::uint32_t run;
};

// One bucket's share of a statistics pass: its live kept values (numbers
// ascending, then NaNs) and the exact figures of its live runs.
struct Source {
  std::span<const double> values;
  std::size_t numbers = 0;
  std::uint64_t count = 0;
  std::uint64_t nan_count = 0;
  double sum = 0;
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  bool sampled = false;
};

bool run_live(const WindowRun& run, std::uint64_t now) { return run.ts + WindowCore::kWindowSizeSecs > now; }

// Stable merge of sorted spans, oldest first, so equal values keep the order
// in which their buckets were recorded.
std::vector<double> merge_sorted(std::vector<std::span<const double>> runs) {
  std::size_t total = 0;
  for (auto r : runs) total += r.size();
  std::vector<double> a, b;
  a.reserve(total);
  b.resize(total);
  // First pass: merge pairs straight from the sources.
  std::vector<std::span<const double>> next;
  for (std::size_t i = 0; i < runs.size(); i += 2) {
    const auto start = a.size();
    if (i + 1 < runs.size()) {
      a.resize(start + runs[i].size() + runs[i + 1].size());
      std::merge(runs[i].begin(), runs[i].end(), runs[i + 1].begin(), runs[i + 1].end(), a.begin() + start);
    } else {
      a.insert(a.end(), runs[i].begin(), runs[i].end());
    }
    next.emplace_back(a.data() + start, a.size() - start);
  }
  runs = std::move(next);
  while (runs.size() > 1) {
    next.clear();
    double* out = b.data();
    for (std::size_t i = 0; i < runs.size(); i += 2) {
      double* begin = out;
      if (i + 1 < runs.size())
        out = std::merge(runs[i].begin(), runs[i].end(), runs[i + 1].begin(), runs[i + 1].end(), out);
      else
        out = std::copy(runs[i].begin(), runs[i].end(), out);
      next.emplace_back(begin, static_cast<std::size_t>(out - begin));
    }
    runs = std::move(next);
    std::swap(a, b);
  }
  return a;
}

// Order-preserving map of doubles onto unsigned integers.
std::uint64_t order_key(double d) {
  const auto bits = std::bit_cast<std::uint64_t>(d);
  return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}
double from_order_key(std::uint64_t k) { return std::bit_cast<double>((k >> 63) ? k & ~(std::uint64_t{1} << 63) : ~k); }

// Percentiles from uniform samples of each source: a kept number of source s
// stands for (live numbers of s) / (kept live numbers of s) numbers.
class WeightedRanks {
 public:
  WeightedRanks(std::span<const Source> sources, double max_number) : max_number_(max_number) {
    for (const auto& s : sources) {
      if (s.numbers == 0) continue;
      parts_.push_back({s.values.first(s.numbers), static_cast<double>(s.count - s.nan_count) / s.numbers});
      lo_ = std::min(lo_, order_key(s.values.front()));
      hi_ = std::max(hi_, order_key(s.values[s.numbers - 1]));
    }
  }

  // The number at 0-based rank `j` among the numbers of the window.
  double at(std::uint64_t j) const {
    const double target = static_cast<double>(j);
    if (parts_.empty() || weight_upto(from_order_key(hi_)) <= target) return max_number_;
    std::uint64_t lo = lo_, hi = hi_;  // the answer's key is in [lo, hi]
    while (lo < hi) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      if (weight_upto(from_order_key(mid)) > target)
        hi = mid;
      else
        lo = mid + 1;
    }
    // Snap to the kept value itself (a zero keeps its sign).
    const double x = from_order_key(lo);
    double best = max_number_;
    bool found = false;
    for (const auto& p : parts_) {
      const auto it = std::lower_bound(p.values.begin(), p.values.end(), x);
      if (it != p.values.end() && (!found || *it < best)) best = *it, found = true;
    }
    return best;
  }

 private:
  struct Part {
    std::span<const double> values;
    double weight;
  };
  double weight_upto(double x) const {
    double w = 0;
    for (const auto& p : parts_)
      w += p.weight * static_cast<double>(std::upper_bound(p.values.begin(), p.values.end(), x) - p.values.begin());
    return w;
  }

  std::vector<Part> parts_;
  std::uint64_t lo_ = ~std::uint64_t{0}, hi_ = 0;
  double max_number_;
};

template <class At>
void fill_percentiles(WindowStats& s, At&& at) {
  const auto percentile = [&](double p) {
    const double r = static_cast<double>(s.count - 1) * p;
    const auto lo = static_cast<std::uint64_t>(std::floor(r));
    const auto hi = static_cast<std::uint64_t>(std::ceil(r));
    if (lo == hi) return at(lo);
    const double f = r - static_cast<double>(lo);
    return f * at(hi) + (1 - f) * at(lo);
  };
  s.p50 = percentile(0.5);
  s.p90 = percentile(0.9);
  s.p95 = percentile(0.95);
  s.p99 = percentile(0.99);
}

WindowStats estimated_stats(std::span<const Source> sources) {
  WindowStats s;
  std::uint64_t nans = 0;
  double min = std::numeric_limits<double>::infinity(), max = -std::numeric_limits<double>::infinity();
  for (const auto& src : sources) {
    s.count += src.count;
    nans += src.nan_count;
    s.sum += src.sum;
    min = std::min(min, src.min);
    max = std::max(max, src.max);
  }
  if (s.count == 0) return {};
  const std::uint64_t numbers = s.count - nans;
  s.min = numbers > 0 ? min : kNaN;
  s.max = nans > 0 ? kNaN : max;
  s.avg = s.sum / static_cast<double>(s.count);
  const WeightedRanks ranks(sources, max);
  fill_percentiles(s, [&](std::uint64_t j) { return j < numbers ? ranks.at(j) : kNaN; });
  return s;
}

}  // namespace

WindowStats stats_of_sorted(std::span<const double> numbers, std::uint64_t nan_count) {
  WindowStats s;
  s.count = numbers.size() + nan_count;
  if (s.count == 0) return s;
  for (double v : numbers) s.sum += v;
  if (nan_count > 0) s.sum += kNaN;
  s.min = numbers.empty() ? kNaN : numbers.front();
  s.max = nan_count > 0 ? kNaN : numbers.back();
  s.avg = s.sum / static_cast<double>(s.count);
  fill_percentiles(s, [&](std::uint64_t i) { return i < numbers.size() ? numbers[i] : kNaN; });
  return s;
}

std::uint64_t WindowRng::random_seed() {
  std::random_device rd;
  return (std::uint64_t{rd()} << 32) ^ rd();
}

// ---- WindowPart -----------------------------------------------------------------------

std::uint32_t WindowPart::run_of(std::size_t slot) const {
  if (!slot_run_.empty()) return slot_run_[slot];
  const auto it = std::upper_bound(runs_.begin(), runs_.end(), std::uint64_t{slot},
                                   [](std::uint64_t s, const WindowRun& r) { return s < r.end; });
  return static_cast<std::uint32_t>(it - runs_.begin());
}

void WindowPart::new_chunk(std::size_t bound) {
  chunks_.emplace_back().reserve(std::min<std::size_t>(kChunkSamples, bound - seen_));
}

void WindowPart::replace(double value, std::size_t bound, WindowRng& rng) {
  if (slot_run_.empty()) {
    slot_run_.resize(bound);
    std::size_t slot = 0;
    for (std::uint32_t r = 0; r < runs_.size() && slot < bound; ++r)
      for (; slot < std::min<std::uint64_t>(runs_[r].end, bound); ++slot) slot_run_[slot] = r;
  }
  const std::uint64_t j = rng.below(seen_ + 1);
  if (j < bound) {
    chunks_[j / kChunkSamples][j % kChunkSamples] = value;
    slot_run_[j] = static_cast<std::uint32_t>(runs_.size() - 1);
  }
}

// ---- WindowBucket ---------------------------------------------------------------------

WindowBucket::WindowBucket(std::span<const WindowPart* const> parts, std::size_t bound, WindowRng& rng) {
  std::vector<std::uint32_t> run_base;
  std::size_t kept = 0;
  for (const WindowPart* p : parts) {
    run_base.push_back(static_cast<std::uint32_t>(runs_.size()));
    runs_.insert(runs_.end(), p->runs().begin(), p->runs().end());
    seen_ += p->seen();
    kept += p->size();
  }
  sampled_ = seen_ > bound;

  // How many kept samples each part gives: all of them up to the bound;
  // past it `bound` draws without replacement from all recorded samples.
  std::vector<std::size_t> take(parts.size());
  if (kept <= bound) {
    for (std::size_t i = 0; i < parts.size(); ++i) take[i] = parts[i]->size();
  } else {
    std::vector<std::uint64_t> left(parts.size());
    std::uint64_t total = seen_;
    for (std::size_t i = 0; i < parts.size(); ++i) left[i] = parts[i]->seen();
    for (std::size_t n = 0; n < bound; ++n) {
      std::uint64_t pick = rng.below(total--);
      std::size_t i = 0;
      while (pick >= left[i]) pick -= left[i++];
      --left[i];
      ++take[i];
    }
  }

  std::vector<Entry> entries;
  entries.reserve(std::min(kept, bound));
  std::vector<std::uint32_t> slots;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const WindowPart& p = *parts[i];
    const auto add = [&](std::size_t slot) { entries.push_back(Entry{p.value(slot), run_base[i] + p.run_of(slot)}); };
    if (take[i] == p.size()) {
      for (std::size_t slot = 0; slot < p.size(); ++slot) add(slot);
      continue;
    }
    slots.resize(p.size());
    std::iota(slots.begin(), slots.end(), 0u);
    for (std::size_t k = 0; k < take[i]; ++k) std::swap(slots[k], slots[k + rng.below(slots.size() - k)]);
    std::sort(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(take[i]));
    for (std::size_t k = 0; k < take[i]; ++k) add(slots[k]);
  }

  // Numbers ascending, equal ones in recording order, then every NaN.
  const auto first_nan =
      std::stable_partition(entries.begin(), entries.end(), [](const Entry& e) { return !std::isnan(e.value); });
  std::stable_sort(entries.begin(), first_nan, [](const Entry& a, const Entry& b) { return a.value < b.value; });
  numbers_ = static_cast<std::size_t>(first_nan - entries.begin());
  values_.reserve(entries.size());
  value_runs_.reserve(entries.size());
  for (const Entry& e : entries) {
    values_.push_back(e.value);
    value_runs_.push_back(e.run);
  }
}

// ---- WindowCore -----------------------------------------------------------------------

std::uint64_t WindowCore::rotations_due(std::uint64_t now) const {
  const std::uint64_t elapsed = now > last_rotation_ ? now - last_rotation_ : 0;
  return std::min<std::uint64_t>(elapsed / kBucketSizeSecs, kMaxCompletedBuckets + 1);
}

void WindowCore::rotate(std::uint64_t now, std::span<const WindowPart* const> current, std::size_t bound,
                        WindowRng& rng) {
  const std::uint64_t k = rotations_due(now);
  if (k == 0) return;
  std::vector<const WindowPart*> filled;
  for (const WindowPart* p : current)
    if (!p->empty()) filled.push_back(p);
  completed_.emplace_back(filled, bound, rng);
  for (std::uint64_t i = 1; i < k; ++i) completed_.emplace_back();
  while (completed_.size() > kMaxCompletedBuckets) completed_.pop_front();
  last_rotation_ = now;
}

namespace {

// The live sources of a window at `now`, oldest first. `store` owns the
// buckets and filtered values the sources point into.
struct LiveSources {
  std::deque<WindowBucket> current;
  std::deque<std::vector<double>> filtered;
  std::vector<Source> sources;

  void add(const WindowBucket& b, std::uint64_t now) {
    if (b.seen() == 0) return;
    Source s;
    s.sampled = b.sampled();
    std::vector<char> live(b.runs().size());
    bool all = true;
    for (std::size_t r = 0; r < b.runs().size(); ++r) {
      const WindowRun& run = b.runs()[r];
      live[r] = run_live(run, now);
      if (!live[r]) {
        all = false;
        continue;
      }
      s.count += run.count;
      s.nan_count += run.nan_count;
      s.sum += run.sum;
      s.min = std::min(s.min, run.min);
      s.max = std::max(s.max, run.max);
    }
    if (s.count == 0) return;
    if (all) {
      s.values = b.values();
      s.numbers = b.number_count();
    } else {
      auto& kept = filtered.emplace_back();
      for (std::size_t i = 0; i < b.size(); ++i)
        if (live[b.value_runs()[i]]) {
          kept.push_back(b.values()[i]);
          if (i < b.number_count()) ++s.numbers;
        }
      s.values = kept;
    }
    sources.push_back(s);
  }

  LiveSources(const std::deque<WindowBucket>& completed, std::uint64_t k, std::uint64_t now,
              std::span<const WindowPart* const> parts, std::size_t bound) {
    const std::size_t all = completed.size() + 1;
    const std::size_t kept = k == 0 ? all : std::min<std::size_t>(all, WindowCore::kMaxCompletedBuckets + 1 - k);
    for (std::size_t i = all - kept; i < completed.size(); ++i) add(completed[i], now);
    if (kept == 0) return;
    WindowRng unused;
    for (const WindowPart* p : parts) {
      if (p->empty()) continue;
      if (!add_whole(*p, now)) {
        const WindowPart* one[] = {p};
        add(current.emplace_back(one, bound, unused), now);
      }
    }
  }

  // A part of the current bucket that is wholly in the window needs its
  // values sorted, not their runs.
  bool add_whole(const WindowPart& p, std::uint64_t now) {
    Source s;
    for (const WindowRun& run : p.runs()) {
      if (!run_live(run, now)) return false;
      s.count += run.count;
      s.nan_count += run.nan_count;
      s.sum += run.sum;
      s.min = std::min(s.min, run.min);
      s.max = std::max(s.max, run.max);
    }
    auto& values = filtered.emplace_back(p.size());
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = p.value(i);
    const auto first_nan = std::stable_partition(values.begin(), values.end(), [](double v) { return !std::isnan(v); });
    std::stable_sort(values.begin(), first_nan);
    s.values = values;
    s.numbers = static_cast<std::size_t>(first_nan - values.begin());
    s.sampled = p.seen() > p.size();
    sources.push_back(s);
    return true;
  }
};

}  // namespace

WindowStats WindowCore::stats(std::uint64_t now, std::span<const WindowPart* const> current, std::size_t bound) const {
  const LiveSources live(completed_, rotations_due(now), now, current, bound);
  if (live.sources.empty()) return {};
  const bool exact = std::none_of(live.sources.begin(), live.sources.end(), [](const Source& s) { return s.sampled; });
  if (!exact) return estimated_stats(live.sources);
  std::uint64_t nans = 0;
  std::vector<std::span<const double>> numbers;
  for (const auto& s : live.sources) {
    nans += s.values.size() - s.numbers;
    numbers.push_back(s.values.first(s.numbers));
  }
  if (numbers.size() == 1) return stats_of_sorted(numbers.front(), nans);
  const std::vector<double> merged = merge_sorted(std::move(numbers));
  return stats_of_sorted(merged, nans);
}

std::vector<double> WindowCore::live_values(std::uint64_t now, std::span<const WindowPart* const> current,
                                            std::size_t bound) const {
  const LiveSources live(completed_, rotations_due(now), now, current, bound);
  std::vector<double> values;
  for (const auto& s : live.sources) values.insert(values.end(), s.values.begin(), s.values.end());
  return values;
}

}  // namespace qelm
