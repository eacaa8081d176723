/*
 * Keeps a bounded random sample of each time bucket next to its count, sum, minimum and maximum,
 * and turns them into window statistics. Samples enter a WindowPart; WindowCore::rotate() closes
 * the open parts into one sorted WindowBucket and drops the oldest buckets. A read makes a Source
 * of each non-empty bucket or part: if none was sampled down, percentiles come from a merge of the
 * kept numbers, otherwise from weighted ranks. WindowStatsCache spares repeated reads work with
 * one SortedPart per stripe and a kept merge of the closed buckets; it must be told of each
 * rotation.
 */
#include "observability/metric_window.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numeric>
#include <optional>
#include <random>

namespace qelm {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One bucket's share of a statistics pass: its kept values (numbers
// ascending, then NaNs) and the exact figures of its runs.
struct Source {
  // A view into a bucket's or part's storage, which must outlive the Source.
  std::span<const double> values;
  // Length of the NaN-free prefix of `values`, so it counts kept numbers; `count` and `nan_count`
  // cover all recorded samples, kept or not.
  std::size_t numbers = 0;
  std::uint64_t count = 0;
  std::uint64_t nan_count = 0;
  double sum = 0;
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  bool sampled = false;
};

// Stable merge of sorted spans, oldest first, so equal values keep the order
// in which their buckets were recorded.
std::vector<double> merge_sorted(std::vector<std::span<const double>> runs) {
  std::size_t total = 0;
  for (auto r : runs) total += r.size();
  std::vector<double> a, b;
  // The spans made in the first pass point into `a` while it still grows, so it must not
  // reallocate: the final size is reserved up front.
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
  // Each pass joins neighbours only, which keeps the merge stable, and carries an odd last run
  // along: 5 runs become 3, then 2, then 1.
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
    // Swapping vectors exchanges their buffers without moving elements, so the spans in `runs`
    // stay valid and now point into `a`.
    std::swap(a, b);
  }
  return a;
}

// Order-preserving map of doubles onto unsigned integers.
std::uint64_t order_key(double d) {
  const auto bits = std::bit_cast<std::uint64_t>(d);
  // Negative values have all bits flipped, so a larger magnitude gives a smaller key; the others
  // get the top bit and land above them. -0.0 becomes 0x7fffffffffffffff and 0.0 becomes
  // 0x8000000000000000, direct neighbours.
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
      // With 4000 numbers recorded and 1000 of them kept, each kept one weighs 4. A source without
      // sampling gets weight 1.
      parts_.push_back({s.values.first(s.numbers), static_cast<double>(s.count - s.nan_count) / s.numbers});
      lo_ = std::min(lo_, order_key(s.values.front()));
      hi_ = std::max(hi_, order_key(s.values[s.numbers - 1]));
    }
  }

  // The number at 0-based rank `j` among the numbers of the window.
  double at(std::uint64_t j) const {
    const double target = static_cast<double>(j);
    // Rounding in the weights can leave their total at or below the target for the last ranks; the
    // exact maximum answers then.
    if (parts_.empty() || weight_upto(from_order_key(hi_)) <= target) return max_number_;
    std::uint64_t lo = lo_, hi = hi_;  // the answer's key is in [lo, hi]
    // Finds the smallest key whose cumulated weight exceeds the target, in at most 64 halvings.
    // With {1, 3} kept at weight 2 and {2} at weight 1, the weights add up to 2, 3 and 5, so rank
    // 1 gives 1 and rank 2 gives 2.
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
      // -0.0 and 0.0 compare equal, so the search can stop at -0.0 when only 0.0 was kept;
      // lower_bound then finds the kept one.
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

// Linear interpolation between the neighbours of rank (count - 1) p. std::lerp
// gives the value itself between equal neighbours, never leaves them and
// never decreases as p grows, which f * hi + (1 - f) * lo does not promise.
template <class At>
void fill_percentiles(WindowStats& s, At&& at) {
  const auto percentile = [&](double p) {
    // Needs a count of at least 1, or the unsigned subtraction wraps. For 4 samples p50 has r =
    // 1.5 and lies halfway between ranks 1 and 2.
    const double r = static_cast<double>(s.count - 1) * p;
    const auto lo = static_cast<std::uint64_t>(std::floor(r));
    const auto hi = static_cast<std::uint64_t>(std::ceil(r));
    if (lo == hi) return at(lo);
    return std::lerp(at(lo), at(hi), r - static_cast<double>(lo));
  };
  s.p50 = percentile(0.5);
  s.p90 = percentile(0.9);
  s.p95 = percentile(0.95);
  s.p99 = percentile(0.99);
}

// Only the percentiles are estimated. Count, sum, minimum and maximum come from the sources' own
// figures, which also cover samples no longer kept.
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
  // When there are no numbers at all, `nans` is positive here, so the -infinity that `max` started
  // from does not get out.
  s.max = nans > 0 ? kNaN : max;
  s.avg = s.sum / static_cast<double>(s.count);
  const WeightedRanks ranks(sources, max);
  fill_percentiles(s, [&](std::uint64_t j) { return j < numbers ? ranks.at(j) : kNaN; });
  return s;
}

}  // namespace

// Expects `numbers` ascending and free of NaN. The NaNs are passed as a count and treated as ranks
// after the last number.
WindowStats stats_of_sorted(std::span<const double> numbers, std::uint64_t nan_count) {
  WindowStats s;
  s.count = numbers.size() + nan_count;
  if (s.count == 0) return s;
  for (double v : numbers) s.sum += v;
  if (nan_count > 0) s.sum += kNaN;
  s.min = numbers.empty() ? kNaN : numbers.front();
  // back() is valid: with no NaN and a count above 0 there is at least one number.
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

void WindowPart::new_chunk(std::size_t bound) {
  // The last chunk reserves only what is left up to the bound. The subtraction is unsigned, so
  // `seen_` must not exceed `bound` here.
  chunks_.emplace_back().reserve(std::min<std::size_t>(kChunkSamples, bound - seen_));
}

void WindowPart::replace(double value, std::size_t bound, WindowRng& rng) {
  // Reservoir sampling: the draw includes the incoming sample, so it is kept with probability
  // bound / (seen_ + 1). With 1999 seen and a bound of 1000 that is one half, and it overwrites a
  // uniformly chosen slot.
  const std::uint64_t j = rng.below(seen_ + 1);
  if (j < bound) {
    chunks_[j / kChunkSamples][j % kChunkSamples] = value;
    // Past the bound's worth of entries a reader sorts the part again anyway.
    if (replaced_overflow_) return;
    // The list of replaced slots is given up once it is as long as the bound; the flag then makes
    // SortedPart::take() start over.
    if (replaced_.size() >= bound) {
      replaced_overflow_ = true;
      replaced_ = {};
    } else {
      replaced_.push_back(static_cast<std::uint32_t>(j));
    }
  }
}

// ---- WindowFigures, SortedPart ---------------------------------------------------------

WindowFigures WindowFigures::of(std::span<const WindowRun> runs) {
  WindowFigures f;
  for (const WindowRun& run : runs) {
    f.count += run.count;
    f.nan_count += run.nan_count;
    f.sum += run.sum;
    f.min = std::min(f.min, run.min);
    f.max = std::max(f.max, run.max);
  }
  return f;
}

namespace {

// The order of a closed bucket's values: numbers ascending, equal ones (and
// NaNs, after every number) by slot.
bool sorts_before(double a, std::uint32_t a_slot, double b, std::uint32_t b_slot) {
  // std::sort needs a strict weak ordering, which plain < does not give once NaNs are present. Two
  // NaNs, or -0.0 and 0.0, count as equal and are decided by slot.
  const bool a_nan = std::isnan(a), b_nan = std::isnan(b);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && (a < b || b < a)) return a < b;
  return a_slot < b_slot;
}

}  // namespace

// Copies out what changed in the part since the last call and returns whether anything did.
// Sorting is left to apply(), because QELMMetric::stats() calls this with the stripe locked.
bool SortedPart::take(WindowPart& part) {
  if (part.seen() == seen_ && part.replaced().empty() && !part.replaced_overflow()) return false;
  if (part.seen() < seen_ || part.replaced_overflow()) {
    // A new part, or too many replacements to follow: sort it all again.
    rebuild_ = true;
    kept_ = 0;
    stale_.clear();
    changes_.clear();
  }
  // Slots from `kept_` on are new to this object; the loop after this one copies them with their
  // current value, so they are neither stale nor listed here.
  for (std::uint32_t slot : part.replaced())
    if (slot < kept_) {
      stale_.push_back(slot);
      changes_.push_back(Change{part.value(slot), slot});
    }
  for (std::size_t slot = kept_; slot < part.size(); ++slot)
    changes_.push_back(Change{part.value(slot), static_cast<std::uint32_t>(slot)});
  // Only after the slots have been read: the next take() relies on the list holding just later
  // replacements.
  part.clear_replaced();
  seen_ = part.seen();
  kept_ = part.size();
  figures_ = WindowFigures::of(part.runs());
  return true;
}

void SortedPart::apply() {
  // take() has set `kept_` to 0 in this case, so `changes_` holds the whole part and the old
  // arrays can go.
  if (rebuild_) {
    values_.clear();
    slots_.clear();
    numbers_ = 0;
    rebuild_ = false;
  }
  if (changes_.empty()) return;
  // A slot replaced several times appears once, with its latest value.
  std::sort(changes_.begin(), changes_.end(), [](const Change& a, const Change& b) { return a.slot < b.slot; });
  // Duplicates from one take() all read the same part.value(slot), so it does not matter which of
  // them std::unique keeps.
  changes_.erase(
      std::unique(changes_.begin(), changes_.end(), [](const Change& a, const Change& b) { return a.slot == b.slot; }),
      changes_.end());
  // Drop the stale entries, keeping the order of the others.
  std::size_t kept = values_.size();
  if (!stale_.empty()) {
    // binary_search needs the stale slots in order. The compaction works in place because `out`
    // never gets ahead of `i`.
    std::sort(stale_.begin(), stale_.end());
    std::size_t out = 0;
    numbers_ = 0;
    for (std::size_t i = 0; i < values_.size(); ++i) {
      if (std::binary_search(stale_.begin(), stale_.end(), slots_[i])) continue;
      numbers_ += !std::isnan(values_[i]);
      values_[out] = values_[i];
      slots_[out] = slots_[i];
      ++out;
    }
    kept = out;
    stale_.clear();
  }
  // The order by slot was only for removing duplicates; the merge needs the order of the values.
  std::sort(changes_.begin(), changes_.end(),
            [](const Change& a, const Change& b) { return sorts_before(a.value, a.slot, b.value, b.slot); });
  for (const Change& c : changes_) numbers_ += !std::isnan(c.value);
  // Merge from the back, in place.
  values_.resize(kept + changes_.size());
  slots_.resize(kept + changes_.size());
  // While changes remain, k = i + j is above i, so no unread entry is overwritten. Merging 3 into
  // {1, 4, 9} moves 9 and 4 up one place, puts 3 at index 1 and stops, with 1 already in place.
  std::size_t i = kept, j = changes_.size(), k = values_.size();
  while (j > 0) {
    const Change& c = changes_[j - 1];
    if (i > 0 && sorts_before(c.value, c.slot, values_[i - 1], slots_[i - 1])) {
      --i, --k;
      values_[k] = values_[i];
      slots_[k] = slots_[i];
    } else {
      --j, --k;
      values_[k] = c.value;
      slots_[k] = c.slot;
    }
  }
  // Frees the large buffer a full rebuild leaves behind; small ones are reused by the next read.
  if (changes_.capacity() > WindowPart::kChunkSamples)
    changes_ = {};
  else
    changes_.clear();
}

// ---- WindowBucket ---------------------------------------------------------------------

WindowBucket::WindowBucket(std::span<const WindowPart* const> parts, std::size_t bound, WindowRng& rng) {
  std::size_t kept = 0;
  for (const WindowPart* p : parts) {
    runs_.insert(runs_.end(), p->runs().begin(), p->runs().end());
    seen_ += p->seen();
    kept += p->size();
  }
  sampled_ = seen_ > bound;

  // How many kept samples each part gives: all of them up to the bound;
  // past it `bound` draws without replacement from all recorded samples.
  std::vector<std::size_t> take(parts.size());
  // Nothing needs to be thinned out, so `rng` is not touched. WindowCore::stats() and values()
  // rely on this when they pass an unused generator.
  if (kept <= bound) {
    for (std::size_t i = 0; i < parts.size(); ++i) take[i] = parts[i]->size();
  } else {
    std::vector<std::uint64_t> left(parts.size());
    std::uint64_t total = seen_;
    for (std::size_t i = 0; i < parts.size(); ++i) left[i] = parts[i]->seen();
    // Each draw picks one of the recorded samples not yet drawn and credits its part. With 300 and
    // 100 seen, a pick of 320 passes the first part and falls at 20 in the second. No part gets
    // more than its seen() or `bound`, so a part has to hold the smaller of the two.
    for (std::size_t n = 0; n < bound; ++n) {
      std::uint64_t pick = rng.below(total--);
      std::size_t i = 0;
      while (pick >= left[i]) pick -= left[i++];
      --left[i];
      ++take[i];
    }
  }

  std::vector<double>& entries = values_;
  entries.reserve(std::min(kept, bound));
  std::vector<std::uint32_t> slots;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const WindowPart& p = *parts[i];
    const auto add = [&](std::size_t slot) { entries.push_back(p.value(slot)); };
    if (take[i] == p.size()) {
      for (std::size_t slot = 0; slot < p.size(); ++slot) add(slot);
      continue;
    }
    slots.resize(p.size());
    std::iota(slots.begin(), slots.end(), 0u);
    // Partial Fisher-Yates shuffle: after step k the first k + 1 entries are a uniform choice of
    // slots without repeats.
    for (std::size_t k = 0; k < take[i]; ++k) std::swap(slots[k], slots[k + rng.below(slots.size() - k)]);
    // Back to slot order, so that the stable sort below leaves equal values in the order of their
    // slots.
    std::sort(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(take[i]));
    for (std::size_t k = 0; k < take[i]; ++k) add(slots[k]);
  }

  // Numbers ascending, equal ones in recording order, then every NaN.
  const auto first_nan = std::stable_partition(entries.begin(), entries.end(), [](double v) { return !std::isnan(v); });
  std::stable_sort(entries.begin(), first_nan);
  numbers_ = static_cast<std::size_t>(first_nan - entries.begin());
}

// ---- WindowCore -----------------------------------------------------------------------

std::uint64_t WindowCore::rotations_due(std::uint64_t now) const {
  // A clock that has gone back counts as no time passed instead of wrapping.
  const std::uint64_t elapsed = now > last_rotation_ ? now - last_rotation_ : 0;
  // With ten-second buckets, 25 seconds give 2. The cap suffices because one filled bucket
  // followed by kMaxCompletedBuckets empty ones already pushes out everything older, including the
  // filled one.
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
  // Periods without a record still take up a place in the window: two due rotations give the
  // filled bucket and one empty one.
  for (std::uint64_t i = 1; i < k; ++i) completed_.emplace_back();
  while (completed_.size() > kMaxCompletedBuckets) completed_.pop_front();
  // The next bucket runs from `now`, so after 25 seconds the odd 5 are not carried over.
  last_rotation_ = now;
}

namespace {

Source source_of(std::span<const double> values, std::size_t numbers, const WindowFigures& f, bool sampled) {
  return Source{.values = values,
                .numbers = numbers,
                .count = f.count,
                .nan_count = f.nan_count,
                .sum = f.sum,
                .min = f.min,
                .max = f.max,
                .sampled = sampled};
}

bool all_exact(std::span<const Source> sources) {
  return std::none_of(sources.begin(), sources.end(), [](const Source& s) { return s.sampled; });
}

// The exact statistics of the numbers of `a` and `b` merged (equal ones from
// `a` first) followed by `nans` NaNs: stats_of_sorted of the merge, walked
// once without building it.
WindowStats stats_of_merged(std::span<const double> a, std::span<const double> b, std::uint64_t nans) {
  // From here on both sides have numbers, so the walk sets `min` and `last` at least once.
  if (a.empty()) return stats_of_sorted(b, nans);
  if (b.empty()) return stats_of_sorted(a, nans);
  WindowStats s;
  const std::size_t numbers = a.size() + b.size();
  s.count = numbers + nans;
  // The ranks the percentiles read, ascending.
  std::array<std::uint64_t, 8> ranks{};
  std::size_t nranks = 0;
  // Must be the same four values and the same formula as in fill_percentiles(), whose ranks are
  // looked up below by exact match.
  for (double p : {0.5, 0.9, 0.95, 0.99}) {
    const double r = static_cast<double>(s.count - 1) * p;
    ranks[nranks++] = static_cast<std::uint64_t>(std::floor(r));
    ranks[nranks++] = static_cast<std::uint64_t>(std::ceil(r));
  }
  std::sort(ranks.begin(), ranks.end());
  std::array<double, 8> at{};
  // Advances through the sorted ranks together with k. Ranks repeat in short windows, for 2
  // samples four times 0 and four times 1, so one value may fill several places.
  std::size_t next = 0;
  std::size_t i = 0, j = 0;
  double sum = 0, last = 0;
  for (std::size_t k = 0; k < numbers; ++k) {
    const double v = (j == b.size() || (i < a.size() && !(b[j] < a[i]))) ? a[i++] : b[j++];
    // Adding in merged order gives the same rounding as stats_of_sorted() on the merged numbers.
    sum += v;
    if (k == 0) s.min = v;
    last = v;
    while (next < nranks && ranks[next] == k) at[next++] = v;
  }
  s.sum = sum;
  if (nans > 0) s.sum += kNaN;
  s.max = nans > 0 ? kNaN : last;
  s.avg = s.sum / static_cast<double>(s.count);
  fill_percentiles(s, [&](std::uint64_t rank) {
    if (rank >= numbers) return kNaN;
    return at[static_cast<std::size_t>(std::lower_bound(ranks.begin(), ranks.begin() + nranks, rank) - ranks.begin())];
  });
  return s;
}

// The numbers of `sources` merged stably, oldest first, and their NaN count.
struct MergedNumbers {
  std::vector<double> owned;
  // Points into `owned` or straight into the only source, so a copied object would still refer to
  // the original's buffer.
  std::span<const double> numbers;
  std::uint64_t nans = 0;

  explicit MergedNumbers(std::span<const Source> sources) {
    std::vector<std::span<const double>> spans;
    for (const auto& s : sources) {
      // Counts kept NaNs, which equals the recorded ones only for sources that were not sampled;
      // both users check all_exact() first.
      nans += s.values.size() - s.numbers;
      if (s.numbers > 0) spans.push_back(s.values.first(s.numbers));
    }
    if (spans.size() == 1) {
      numbers = spans.front();
    } else if (spans.size() > 1) {
      owned = merge_sorted(std::move(spans));
      numbers = owned;
    }
  }
};

WindowStats stats_of_sources(std::span<const Source> sources) {
  if (sources.empty()) return {};
  // A single sampled source is enough to estimate the percentiles over all of them.
  if (!all_exact(sources)) return estimated_stats(sources);
  const MergedNumbers merged(sources);
  return stats_of_sorted(merged.numbers, merged.nans);
}

// The sources of the closed buckets, oldest first.
std::vector<Source> closed_sources(const std::deque<WindowBucket>& completed) {
  std::vector<Source> sources;
  for (const WindowBucket& b : completed) {
    const WindowFigures f = WindowFigures::of(b.runs());
    if (f.count > 0) sources.push_back(source_of(b.values(), b.number_count(), f, b.sampled()));
  }
  return sources;
}

}  // namespace

WindowStats WindowCore::stats(std::span<const WindowPart* const> current, std::size_t bound) const {
  std::vector<Source> sources = closed_sources(completed_);
  // A deque, because emplace_back leaves earlier buckets where they are while the sources still
  // view their values.
  std::deque<WindowBucket> sorted;
  WindowRng unused;
  for (const WindowPart* p : current) {
    if (p->empty()) continue;
    const WindowPart* one[] = {p};
    // Raising the bound to the part's size makes the bucket take every kept sample, so it only
    // sorts and draws nothing.
    const WindowBucket& b = sorted.emplace_back(one, std::max(bound, p->size()), unused);
    sources.push_back(source_of(b.values(), b.number_count(), WindowFigures::of(p->runs()), p->seen() > p->size()));
  }
  return stats_of_sources(sources);
}

std::vector<double> WindowCore::values(std::span<const WindowPart* const> current, std::size_t bound) const {
  std::vector<double> out;
  // Values are sorted within each bucket, not across the whole result.
  for (const WindowBucket& b : completed_) out.insert(out.end(), b.values().begin(), b.values().end());
  WindowRng unused;
  for (const WindowPart* p : current) {
    if (p->empty()) continue;
    const WindowPart* one[] = {p};
    const WindowBucket b(one, std::max(bound, p->size()), unused);
    out.insert(out.end(), b.values().begin(), b.values().end());
  }
  return out;
}

// ---- WindowStatsCache -----------------------------------------------------------------

struct WindowStatsCache::Closed {
  // These view the core's completed buckets, so they are valid only until the next rotation;
  // rotated() drops them.
  std::vector<Source> sources;
  std::optional<MergedNumbers> merged;  // made when an exact read needs it
};

void WindowStatsCache::rotated() {
  closed_.reset();
  // The stripes have started new parts, and slots remembered from the old ones would mean nothing
  // there.
  for (auto& p : parts_) p = SortedPart{};
  changed_ = true;
}

void WindowStatsCache::build_closed(const WindowCore& core) {
  closed_ = std::make_shared<Closed>();
  closed_->sources = closed_sources(core.completed());
}

WindowStats WindowStatsCache::stats(const WindowCore& core) {
  // First read after construction or a rotation. The closed buckets stay the same until the next
  // one, so their sources are collected once.
  if (!closed_) {
    build_closed(core);
    changed_ = true;
  }
  if (!changed_) return stats_;
  std::vector<Source> current;
  for (auto& p : parts_) {
    p.apply();
    if (!p.empty() && p.figures().count > 0)
      current.push_back(source_of(p.values(), p.number_count(), p.figures(), p.sampled()));
  }
  const auto& closed = closed_->sources;
  if (!all_exact(closed) || !all_exact(current)) {
    std::vector<Source> all = closed;
    all.insert(all.end(), current.begin(), current.end());
    stats_ = stats_of_sources(all);
  } else {
    // The costly merge of all closed buckets is made once per rotation; later exact reads only
    // walk it together with the current numbers.
    if (!closed_->merged) closed_->merged.emplace(closed);
    const MergedNumbers now(current);
    // The closed numbers go first, so equal values stay in order of age.
    stats_ = stats_of_merged(closed_->merged->numbers, now.numbers, closed_->merged->nans + now.nans);
  }
  changed_ = false;
  return stats_;
}

}  // namespace qelm
