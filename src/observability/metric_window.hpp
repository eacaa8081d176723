#pragma once
// The storage of a metric's sliding window: the samples of one bucket from
// one writer (WindowPart), closed buckets (WindowBucket), and the queue of
// closed buckets with its rotation and statistics (WindowCore).
//
// A bucket keeps at most `bound` samples. Up to the bound every sample is
// kept and the statistics are exact; past it the bucket keeps a uniform
// reservoir of its samples (Algorithm R), while per-second runs keep the
// exact count, sum, minimum and maximum. None of these types is thread-safe.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <span>
#include <vector>

namespace qelm {

inline constexpr std::size_t kDefaultMaxSamplesPerBucket = 65'536;

struct WindowStats {
  std::uint64_t count = 0;
  double sum = 0, min = 0, max = 0, avg = 0, p50 = 0, p90 = 0, p95 = 0, p99 = 0;
};

// Statistics of `numbers` (ascending, no NaN) followed by `nan_count` NaNs:
// the sum in that order, the ends, the mean and the interpolated percentiles.
WindowStats stats_of_sorted(std::span<const double> numbers, std::uint64_t nan_count);

// A small fast generator (splitmix64) for reservoir slots.
class WindowRng {
 public:
  explicit WindowRng(std::uint64_t seed = 0x9e3779b97f4a7c15ULL) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n).
  std::uint64_t below(std::uint64_t n) {
    return static_cast<std::uint64_t>((static_cast<__uint128_t>(next()) * n) >> 64);
  }
  static std::uint64_t random_seed();

 private:
  std::uint64_t state_;
};

// The samples recorded in one second of one bucket part: exact aggregates.
struct WindowRun {
  std::uint64_t ts = 0;
  std::uint64_t count = 0;
  std::uint64_t nan_count = 0;
  double sum = 0;
  double min = std::numeric_limits<double>::infinity();   // of the numbers
  double max = -std::numeric_limits<double>::infinity();  // of the numbers
};

// The samples one writer recorded into the current bucket, in fixed chunks
// that never move once allocated.
class WindowPart {
 public:
  static constexpr std::size_t kChunkSamples = 4096;

  void add(std::uint64_t ts, double value, std::size_t bound, WindowRng& rng) {
    if (runs_.empty() || runs_.back().ts != ts) runs_.push_back(WindowRun{.ts = ts});
    WindowRun& run = runs_.back();
    ++run.count;
    run.sum += value;
    if (value != value) {
      ++run.nan_count;
    } else {
      if (value < run.min) run.min = value;
      if (value > run.max) run.max = value;
    }
    if (seen_ < bound) {
      const std::size_t chunk = seen_ / kChunkSamples;
      if (chunk == chunks_.size()) new_chunk(bound);
      chunks_[chunk].push_back(value);
      ++kept_;
    } else {
      replace(value, bound, rng);
    }
    ++seen_;
  }

  // Samples recorded; samples kept (at most the bound).
  std::uint64_t seen() const { return seen_; }
  std::size_t size() const { return kept_; }
  bool empty() const { return seen_ == 0; }
  bool sampled() const { return seen_ > kept_; }
  double value(std::size_t slot) const { return chunks_[slot / kChunkSamples][slot % kChunkSamples]; }
  const std::vector<WindowRun>& runs() const { return runs_; }

  // The slots replaced since the log was last cleared, as many times as each
  // was; `replaced_overflow()` when more were replaced than the log keeps
  // (then any slot may have changed).
  std::span<const std::uint32_t> replaced() const { return replaced_; }
  bool replaced_overflow() const { return replaced_overflow_; }
  void clear_replaced() {
    replaced_.clear();
    replaced_overflow_ = false;
  }

 private:
  void new_chunk(std::size_t bound);
  void replace(double value, std::size_t bound, WindowRng& rng);

  std::vector<std::vector<double>> chunks_;
  std::vector<WindowRun> runs_;
  std::vector<std::uint32_t> replaced_;
  std::uint64_t seen_ = 0;
  std::size_t kept_ = 0;
  bool replaced_overflow_ = false;
};

// Exact figures of a set of runs: count, NaNs, the sum in run order, and the
// extremes of the numbers.
struct WindowFigures {
  std::uint64_t count = 0;
  std::uint64_t nan_count = 0;
  double sum = 0;
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();

  static WindowFigures of(std::span<const WindowRun> runs);
};

// The kept values of one WindowPart sorted as a closed bucket sorts them
// (numbers ascending, equal ones in slot order, then the NaNs in slot order),
// brought up to date from the slots appended or replaced since the last
// update rather than sorted again.
class SortedPart {
 public:
  // Caller holds the part's lock: copies the values of the slots that
  // changed since the last call and clears the part's log of replaced slots;
  // false when nothing changed.
  bool take(WindowPart& part);
  // Merges what `take` copied into the sorted values; no lock needed.
  void apply();

  std::span<const double> values() const { return values_; }
  std::size_t number_count() const { return numbers_; }
  std::size_t size() const { return values_.size(); }
  bool empty() const { return seen_ == 0; }
  bool sampled() const { return seen_ > values_.size(); }
  const WindowFigures& figures() const { return figures_; }

 private:
  struct Change {
    double value;
    std::uint32_t slot;
  };

  std::vector<double> values_;
  std::vector<std::uint32_t> slots_;
  std::size_t numbers_ = 0;
  std::vector<Change> changes_;       // copied by take, merged by apply
  std::vector<std::uint32_t> stale_;  // slots whose old values apply drops
  bool rebuild_ = false;              // apply starts from nothing
  std::uint64_t seen_ = 0;
  std::size_t kept_ = 0;
  WindowFigures figures_;
};

// A closed bucket: its kept samples sorted once (numbers ascending in the
// order they were recorded among equals, then the NaNs).
class WindowBucket {
 public:
  WindowBucket() = default;
  // Merges the parts; past the bound it keeps a uniform sample of `bound`.
  WindowBucket(std::span<const WindowPart* const> parts, std::size_t bound, WindowRng& rng);

  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  std::uint64_t seen() const { return seen_; }
  bool sampled() const { return sampled_; }
  std::span<const double> values() const { return values_; }
  std::size_t number_count() const { return numbers_; }
  const std::vector<WindowRun>& runs() const { return runs_; }

 private:
  std::vector<double> values_;
  std::vector<WindowRun> runs_;
  std::uint64_t seen_ = 0;
  std::size_t numbers_ = 0;
  bool sampled_ = false;
};

// The closed buckets and the rotation clock of one window.
class WindowCore {
 public:
  static constexpr std::uint64_t kWindowSizeSecs = 300;
  static constexpr std::uint64_t kBucketSizeSecs = 10;
  static constexpr std::size_t kMaxCompletedBuckets = 30;  // ceil(window / bucket)

  explicit WindowCore(std::uint64_t now) : last_rotation_(now) {}

  // Rotations a record at `now` makes (capped where more change nothing).
  std::uint64_t rotations_due(std::uint64_t now) const;
  // Makes `rotations_due(now)` (> 0) rotations; the first one closes the
  // current bucket made of `current`.
  void rotate(std::uint64_t now, std::span<const WindowPart* const> current, std::size_t bound, WindowRng& rng);

  // Statistics of every sample in the window, the current bucket made of
  // `current`, computed afresh. Reading never ages the window: only a
  // rotation drops samples.
  WindowStats stats(std::span<const WindowPart* const> current, std::size_t bound) const;
  // The kept values the statistics are computed from, oldest bucket first,
  // each bucket sorted.
  std::vector<double> values(std::span<const WindowPart* const> current, std::size_t bound) const;

  const std::deque<WindowBucket>& completed() const { return completed_; }
  std::uint64_t last_rotation() const { return last_rotation_; }

 private:
  std::deque<WindowBucket> completed_;
  std::uint64_t last_rotation_;
};

// The statistics of one window kept between reads: the closed buckets'
// figures and merged sorted numbers (made again only after a rotation), and
// each writer's part of the current bucket kept sorted (SortedPart). A read
// after a record merges the current bucket's numbers into the closed ones in
// one pass. Not thread-safe.
class WindowStatsCache {
 public:
  explicit WindowStatsCache(std::size_t parts) : parts_(parts) {}

  // The closed buckets changed (a rotation): forget them and the parts.
  void rotated();
  // Caller holds part `i`'s lock: takes its changes (see SortedPart::take).
  void take(std::size_t i, WindowPart& part) { changed_ |= parts_[i].take(part); }
  // The statistics of `core`'s closed buckets and the parts taken so far.
  WindowStats stats(const WindowCore& core);

 private:
  struct Closed;
  void build_closed(const WindowCore& core);

  std::vector<SortedPart> parts_;
  std::shared_ptr<Closed> closed_;
  bool changed_ = true;
  WindowStats stats_;
};

}  // namespace qelm
