#include "log/logger.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "log/log_record.hpp"

namespace qelm {

using std::chrono::steady_clock;
using std::chrono::system_clock;

class LoggerCore {
 public:
  LoggerCore(const QELMLogConfig& config, QELMFileSystem fs, QELMLogger::Clock clock)
      : level_(config.level),
        sampling_default_(config.sampling_default),
        settings_(LogFileSettings::from(config, std::move(fs))),
        clock_(std::move(clock)) {
    queue_.reserve(kLogBatchSize);
  }
  ~LoggerCore();
  LoggerCore(const LoggerCore&) = delete;
  LoggerCore& operator=(const LoggerCore&) = delete;

  // Starts the writer; throws std::system_error when no thread can be made.
  void start();
  // Sets the shutdown flag, lets the writer write what is buffered and joins it.
  void stop();
  void push(LogRecord&& record);

  QELMLogLevel level() const { return level_; }
  float sampling_default() const { return sampling_default_; }

  // Around fork: the parent holds the buffer and write locks across it; the
  // child starts with fresh locks, an empty buffer and no writer, which its
  // first record starts.
  void before_fork() { std::lock(mu_, write_mu_); }
  void after_fork_parent() {
    write_mu_.unlock();
    mu_.unlock();
  }
  void after_fork_child();

 private:
  void run();
  // Caller holds write_mu_.
  void write_records(std::span<const LogRecord> batch);

  const QELMLogLevel level_;
  const float sampling_default_;
  const LogFileSettings settings_;
  const QELMLogger::Clock clock_;

  std::mutex mu_;  // guards queue_ and shutdown_
  std::condition_variable wake_;
  std::vector<LogRecord> queue_;
  bool shutdown_ = false;

  std::mutex write_mu_;  // one batch at a time, in order
  std::mutex stop_mu_;
  std::thread writer_;
  pid_t owner_pid_ = 0;
  bool restart_writer_ = false;  // guarded by mu_
};

namespace {

// Live loggers, stopped at process exit so that nothing buffered is lost.
// Never destroyed: loggers may outlive every other static.
struct LiveLoggers {
  std::mutex mu;
  std::unordered_set<LoggerCore*> cores;
};

LiveLoggers& live_loggers() {
  static auto* live = new LiveLoggers;
  return *live;
}

void stop_live_loggers() {
  auto& live = live_loggers();
  std::lock_guard guard(live.mu);
  for (LoggerCore* core : live.cores) core->stop();
}

void prepare_fork() {
  auto& live = live_loggers();
  live.mu.lock();
  for (LoggerCore* core : live.cores) core->before_fork();
}

void after_fork_in_parent() {
  auto& live = live_loggers();
  for (LoggerCore* core : live.cores) core->after_fork_parent();
  live.mu.unlock();
}

void after_fork_in_child() {
  auto& live = live_loggers();
  new (&live.mu) std::mutex;
  for (LoggerCore* core : live.cores) core->after_fork_child();
}

void track(LoggerCore* core) {
  static std::once_flag at_exit;
  std::call_once(at_exit, [] {
    std::atexit(stop_live_loggers);
    ::pthread_atfork(prepare_fork, after_fork_in_parent, after_fork_in_child);
  });
  auto& live = live_loggers();
  std::lock_guard guard(live.mu);
  live.cores.insert(core);
}

void untrack(LoggerCore* core) {
  auto& live = live_loggers();
  std::lock_guard guard(live.mu);
  live.cores.erase(core);
}

// PCG32, seeded per thread from the operating system's random source.
class SampleRng {
 public:
  SampleRng() {
    std::uint64_t seed[2] = {0, 0};
    if (::getrandom(seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
      seed[0] = static_cast<std::uint64_t>(steady_clock::now().time_since_epoch().count());
      seed[1] = reinterpret_cast<std::uintptr_t>(&seed);
    }
    inc_ = (seed[1] << 1) | 1;
    next();
    state_ += seed[0];
    next();
  }
  std::uint32_t next() {
    std::uint64_t old = state_;
    state_ = old * 6364136223846793005ULL + inc_;
    auto xorshifted = static_cast<std::uint32_t>(((old >> 18) ^ old) >> 27);
    auto rot = static_cast<std::uint32_t>(old >> 59);
    return (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
  }

 private:
  std::uint64_t state_ = 0;
  std::uint64_t inc_ = 0;
};

// Upper 24 bits of the next value, scaled to [0, 1).
float draw() {
  thread_local SampleRng rng;
  return static_cast<float>(rng.next() >> 8) * 0x1p-24f;
}

}  // namespace

bool log_sampled(std::string_view target, float sampling_default) {
  float rate;
  if (target == "error" || target == "cache_miss") return true;
  if (target == "warning")
    rate = 0.8f;
  else if (target == "api_request")
    rate = 0.5f;
  else if (target == "database_query")
    rate = 0.1f;
  else if (target == "cache_hit")
    rate = 0.05f;
  else {
    if (sampling_default >= 1.0f) return true;
    if (sampling_default <= 0.0f) return false;
    rate = sampling_default;  // NaN reaches the draw and never wins it
  }
  return rate > draw();
}

LoggerCore::~LoggerCore() {
  untrack(this);
  stop();
}

void LoggerCore::start() {
  owner_pid_ = ::getpid();
  writer_ = std::thread([this] { run(); });
  track(this);
}

void LoggerCore::after_fork_child() {
  // The parent's threads do not exist here: its locks and condition variable
  // are made anew (their old state is dropped), and its records are its own.
  new (&mu_) std::mutex;
  new (&write_mu_) std::mutex;
  new (&stop_mu_) std::mutex;
  new (&wake_) std::condition_variable;
  new (&writer_) std::thread;
  std::vector<LogRecord>().swap(queue_);
  restart_writer_ = !shutdown_;
}

void LoggerCore::stop() {
  std::lock_guard serial(stop_mu_);
  {
    std::lock_guard guard(mu_);
    shutdown_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) {
    // In a forked child the writer thread does not exist: joining would hang.
    if (::getpid() == owner_pid_)
      writer_.join();
    else
      writer_.detach();
  }
  // Whatever the writer did not take (in a forked child: all of it).
  std::lock_guard write(write_mu_);
  std::vector<LogRecord> rest;
  {
    std::lock_guard guard(mu_);
    rest.swap(queue_);
  }
  write_records(rest);
}

void LoggerCore::push(LogRecord&& record) {
  std::unique_lock guard(mu_);
  if (shutdown_) {
    // The writer has ended or is ending: write this record ourselves, after
    // the writer's last batch.
    guard.unlock();
    std::lock_guard write(write_mu_);
    write_records(std::span<const LogRecord>(&record, 1));
    return;
  }
  if (restart_writer_) {
    // The first record of a forked child.
    restart_writer_ = false;
    try {
      owner_pid_ = ::getpid();
      writer_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No writer: the records wait for the exit flush.
    }
  }
  queue_.push_back(std::move(record));
  bool full = queue_.size() >= kLogBatchSize;
  guard.unlock();
  if (full) wake_.notify_one();
}

void LoggerCore::write_records(std::span<const LogRecord> batch) {
  if (batch.empty()) return;
  QELMResult<void> written;
  try {
    written = write_batch(batch, settings_, system_clock::now());
  } catch (const std::exception& e) {
    written = fail(QELMError::other(e.what()));
  }
  if (!written)
    std::fprintf(stderr, "qelm: %zu log records lost: %s\n", batch.size(), written.error().message().c_str());
}

void LoggerCore::run() {
  auto last_flush = clock_();
  std::vector<LogRecord> batch;
  std::unique_lock guard(mu_);
  while (!shutdown_) {
    auto now = clock_();
    auto elapsed = now > last_flush ? now - last_flush : steady_clock::duration::zero();
    if (elapsed >= kLogFlushInterval || queue_.size() >= kLogBatchSize) {
      batch.swap(queue_);
      guard.unlock();
      {
        std::lock_guard write(write_mu_);
        write_records(batch);
      }
      batch.clear();
      last_flush = now;
      guard.lock();
      continue;
    }
    wake_.wait_for(guard, kLogWriterWakeup, [&] { return shutdown_ || queue_.size() >= kLogBatchSize; });
  }
  // Taken before the buffer lock is released, so records that arrive after
  // the flag are written after this batch.
  std::lock_guard write(write_mu_);
  batch.swap(queue_);
  guard.unlock();
  write_records(batch);
}

QELMResult<QELMLogger> QELMLogger::create(const QELMLogConfig& config, QELMFileSystem fs) {
  return create(config, std::move(fs), Clock{});
}

QELMResult<QELMLogger> QELMLogger::create(const QELMLogConfig& config, QELMFileSystem fs, Clock clock) {
  if (!clock) clock = [] { return steady_clock::now(); };
  auto core = std::make_shared<LoggerCore>(config, std::move(fs), std::move(clock));
  try {
    core->start();
  } catch (const std::system_error& e) {
    return fail(QELMError::other(fmt::format("{}{}", kSpawnFailedPrefix, e.code().message())));
  }
  return QELMLogger(std::move(core));
}

void QELMLogger::log(QELMLogLevel level, std::string_view target, std::string_view message) const {
  if (!core_ || level < core_->level()) return;
  if (!log_sampled(target, core_->sampling_default())) return;
  try {
    LogRecord record{std::string(target), std::string(message), system_clock::now(), {}, level};
    if (const LogContextMap& context = LogContext::current(); !context.empty())
      record.context.assign(context.begin(), context.end());
    core_->push(std::move(record));
  } catch (const std::bad_alloc&) {
    // Out of memory: the record is dropped; logging never fails its caller.
  }
}

QELMLogLevel QELMLogger::level() const { return core_ ? core_->level() : QELMLogLevel::Error; }

}  // namespace qelm
