#include "log/logger.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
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
        capacity_(std::max<std::uint64_t>(config.max_buffered_records, 1)),
        wake_at_(std::min<std::uint64_t>(kLogBatchSize, capacity_)),
        settings_(LogFileSettings::from(config, std::move(fs))),
        clock_(std::move(clock)) {}
  ~LoggerCore();
  LoggerCore(const LoggerCore&) = delete;
  LoggerCore& operator=(const LoggerCore&) = delete;

  // Starts the writer; the error number when no thread can be made.
  int start();
  // Sets the shutdown flag, lets the writer write what is buffered and joins
  // it; later records are written by their callers.
  void stop();
  void push(QELMLogLevel level, std::string_view target, std::string_view message, system_clock::time_point time,
            LogWaitAround around);

  QELMLogLevel level() const { return level_; }
  float sampling_default() const { return sampling_default_; }

  // Around fork: the parent holds the write and buffer locks across it (in
  // the one order every thread takes them); the child starts with fresh
  // locks, an empty buffer and no writer, which its first record starts.
  void before_fork() {
    write_mu_.lock();
    mu_.lock();
  }
  void after_fork_parent() {
    mu_.unlock();
    write_mu_.unlock();
  }
  void after_fork_child();

 private:
  void run();
  static void* writer_main(void* self);
  // A forked child's writer gets a stack of its own mapping: glibc would hand
  // it the stack of a parent thread that is gone here, and so that thread's
  // identity, which thread checkers take for a second start of one thread.
  int spawn_writer(bool own_stack);
  void forget_writer();
  // Caller holds write_mu_: takes every buffered record and writes them.
  void drain();
  // Caller holds write_mu_ and not mu_: the record joins the buffer and
  // everything is written now.
  void append_and_drain(QELMLogLevel level, std::string_view target, std::string_view message,
                        system_clock::time_point time);
  static void wait_for_room(void* self);

  const QELMLogLevel level_;
  const float sampling_default_;
  const std::uint64_t capacity_;
  const std::uint64_t wake_at_;  // buffered records that wake the writer
  const LogFileSettings settings_;
  const QELMLogger::Clock clock_;

  // Lock order: stop_mu_, write_mu_, mu_.
  std::mutex mu_;                 // guards everything up to write_mu_
  std::condition_variable wake_;  // the writer waits for records
  std::condition_variable room_;  // full callers wait for the writer
  LogRecordBuffer pending_;
  bool shutdown_ = false;
  bool writer_running_ = false;
  bool writer_idle_ = false;     // waiting on wake_
  bool due_on_arrival_ = false;  // the interval has passed since the last write: a record is due at once
  bool restart_writer_ = false;  // a forked child's first record starts one
  std::uint32_t waiting_ = 0;    // callers waiting on room_

  std::mutex write_mu_;  // one batch at a time, in order; guards batch_ and file_
  LogRecordBuffer batch_;
  LogBatchWriter file_;

  std::mutex stop_mu_;
  pthread_t writer_{};
  bool writer_joinable_ = false;
  void* writer_stack_ = nullptr;  // the mapping of an own stack, guard page first
  pid_t owner_pid_ = 0;
};

namespace {

// Live loggers, stopped at process exit so that nothing buffered is lost.
// Never destroyed: loggers may outlive every other static.
struct LiveLoggers {
  std::mutex mu;
  std::set<LoggerCore*> cores;  // ordered: fork takes their locks in one order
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
  register_logger_fork_handlers();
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

void register_logger_fork_handlers() {
  [[maybe_unused]] static const bool registered = [] {  // once; not std::call_once, which takes thread-local state
    std::atexit(stop_live_loggers);
    ::pthread_atfork(prepare_fork, after_fork_in_parent, after_fork_in_child);
    return true;
  }();
}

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

void stop_all_loggers() { stop_live_loggers(); }

LoggerCore::~LoggerCore() {
  untrack(this);
  stop();
}

namespace {
constexpr std::size_t kOwnStackBytes = std::size_t{1} << 20;
constexpr std::size_t kGuardBytes = 4096;
}  // namespace

void* LoggerCore::writer_main(void* self) {
  static_cast<LoggerCore*>(self)->run();
  return nullptr;
}

int LoggerCore::spawn_writer(bool own_stack) {
  pthread_attr_t attr;
  if (int err = ::pthread_attr_init(&attr); err != 0) return err;
  void* mapping = nullptr;
  if (own_stack) {
    mapping = ::mmap(nullptr, kGuardBytes + kOwnStackBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) {
      const int err = errno;
      ::pthread_attr_destroy(&attr);
      return err;
    }
    ::mprotect(mapping, kGuardBytes, PROT_NONE);
    ::pthread_attr_setstack(&attr, static_cast<char*>(mapping) + kGuardBytes, kOwnStackBytes);
  }
  const int err = ::pthread_create(&writer_, &attr, &LoggerCore::writer_main, this);
  ::pthread_attr_destroy(&attr);
  if (err != 0) {
    if (mapping) ::munmap(mapping, kGuardBytes + kOwnStackBytes);
    return err;
  }
  writer_joinable_ = true;
  writer_stack_ = mapping;
  owner_pid_ = ::getpid();
  return 0;
}

void LoggerCore::forget_writer() {
  writer_joinable_ = false;
  writer_stack_ = nullptr;  // a parent's mapping: it stays with the parent's memory
}

int LoggerCore::start() {
  if (int err = spawn_writer(false); err != 0) return err;
  writer_running_ = true;
  track(this);
  return 0;
}

void LoggerCore::after_fork_child() {
  // The parent's threads do not exist here: its locks and condition variables
  // are made anew (their old state is dropped), and its records are its own.
  new (&mu_) std::mutex;
  new (&write_mu_) std::mutex;
  new (&stop_mu_) std::mutex;
  new (&wake_) std::condition_variable;
  new (&room_) std::condition_variable;
  forget_writer();
  pending_.clear();
  batch_.clear();
  waiting_ = 0;
  writer_idle_ = false;
  due_on_arrival_ = false;
  writer_running_ = false;
  restart_writer_ = !shutdown_;
}

void LoggerCore::stop() {
  std::lock_guard serial(stop_mu_);
  {
    std::lock_guard guard(mu_);
    shutdown_ = true;
    restart_writer_ = false;
  }
  wake_.notify_all();
  room_.notify_all();
  // In a forked child the parent's writer does not exist: joining would hang.
  if (writer_joinable_ && ::getpid() == owner_pid_) {
    ::pthread_join(writer_, nullptr);
    if (writer_stack_) ::munmap(writer_stack_, kGuardBytes + kOwnStackBytes);
  }
  forget_writer();
  {
    std::lock_guard guard(mu_);
    writer_running_ = false;
  }
  // Whatever the writer did not take (in a forked child: all of it).
  std::lock_guard write(write_mu_);
  drain();
}

void LoggerCore::drain() {
  {
    std::lock_guard guard(mu_);
    if (pending_.empty()) return;
    batch_.swap(pending_);
    if (waiting_ != 0) room_.notify_all();
  }
  QELMResult<void> written;
  try {
    written = file_.write(batch_, settings_, system_clock::now());
  } catch (const std::exception& e) {
    written = fail(QELMError::other(PeerText(e.what())));
  }
  // Only what is not in the file (a write cut short keeps its whole lines),
  // and what the console missed.
  try {
    file_.report_losses(written);
  } catch (const std::exception&) {
    // Out of memory for the report: the count waits for the next one.
  }
  batch_.clear();
}

void LoggerCore::append_and_drain(QELMLogLevel level, std::string_view target, std::string_view message,
                                  system_clock::time_point time) {
  {
    std::lock_guard guard(mu_);
    pending_.append(level, target, message, time, LogContext::current());
  }
  drain();
}

void LoggerCore::wait_for_room(void* self) {
  auto* core = static_cast<LoggerCore*>(self);
  std::unique_lock guard(core->mu_);
  core->room_.wait(
      guard, [&] { return core->pending_.size() < core->capacity_ || core->shutdown_ || !core->writer_running_; });
}

void LoggerCore::push(QELMLogLevel level, std::string_view target, std::string_view message,
                      system_clock::time_point time, LogWaitAround around) {
  std::unique_lock guard(mu_);
  for (;;) {
    if (restart_writer_ && !shutdown_) {
      // The first record of a forked child.
      restart_writer_ = false;
      // Without a writer, records wait for the exit or are written when the buffer fills.
      writer_running_ = spawn_writer(true) == 0;
    }
    // After shutdown, or with a full buffer and no writer, the caller writes.
    const bool full = pending_.size() >= capacity_;
    if (shutdown_ || (full && !writer_running_)) {
      guard.unlock();
      std::lock_guard write(write_mu_);
      append_and_drain(level, target, message, time);
      return;
    }
    if (!full) break;
    // Full: wait until the writer has taken the records (no record is ever dropped).
    ++waiting_;
    if (writer_idle_) wake_.notify_one();
    if (around) {
      guard.unlock();
      around(&wait_for_room, this);
      guard.lock();
    } else {
      room_.wait(guard, [&] { return pending_.size() < capacity_ || shutdown_ || !writer_running_; });
    }
    --waiting_;
  }
  pending_.append(level, target, message, time, LogContext::current());
  // The first record after an idle spell, or a full batch, wakes the writer.
  const bool wake = writer_idle_ && (pending_.size() >= wake_at_ || (due_on_arrival_ && pending_.size() == 1));
  guard.unlock();
  if (wake) wake_.notify_one();
}

// The interval runs from the last write that wrote something: a record that
// arrives when it has passed is written at once; records that follow a write
// within the interval are batched until it ends.
void LoggerCore::run() {
  auto last_write = clock_();
  std::unique_lock guard(mu_);
  while (!shutdown_) {
    const auto now = clock_();
    const auto elapsed = now > last_write ? now - last_write : steady_clock::duration::zero();
    const bool interval_passed = elapsed >= kLogFlushInterval;
    if (!pending_.empty() && (interval_passed || pending_.size() >= wake_at_)) {
      due_on_arrival_ = false;
      guard.unlock();
      {
        std::lock_guard write(write_mu_);
        drain();
      }
      last_write = now;
      guard.lock();
      continue;
    }
    due_on_arrival_ = interval_passed;
    writer_idle_ = true;
    wake_.wait_for(guard, kLogWriterWakeup,
                   [&] { return shutdown_ || pending_.size() >= wake_at_ || (due_on_arrival_ && !pending_.empty()); });
    writer_idle_ = false;
  }
  guard.unlock();
  std::lock_guard write(write_mu_);
  drain();
}

QELMResult<QELMLogger> QELMLogger::create(const QELMLogConfig& config, QELMFileSystem fs) {
  return create(config, std::move(fs), Clock{});
}

QELMResult<QELMLogger> QELMLogger::create(const QELMLogConfig& config, QELMFileSystem fs, Clock clock) {
  if (!clock) clock = [] { return steady_clock::now(); };
  auto core = std::make_shared<LoggerCore>(config, std::move(fs), std::move(clock));
  if (int err = core->start(); err != 0)
    return fail(QELMError::other(kSpawnFailedPrefix + ErrorText::system_message(err)));
  return QELMLogger(std::move(core));
}

void QELMLogger::log_application(QELMLogLevel level, std::string_view target, std::string_view message,
                                 LogWaitAround around) const {
  if (!core_ || level < core_->level()) return;
  if (!log_sampled(target, core_->sampling_default())) return;
  try {
    core_->push(level, target, message, system_clock::now(), around);
  } catch (const std::bad_alloc&) {
    // Out of memory: the record is dropped; logging never fails its caller.
  }
}

QELMLogLevel QELMLogger::level() const { return core_ ? core_->level() : QELMLogLevel::Error; }

}  // namespace qelm
