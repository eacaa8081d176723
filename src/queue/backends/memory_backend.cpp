/*
 * Holds a queue's messages in one State that the backend, its producers and its consumers share
 * through a shared_ptr, so a producer or consumer still works after the backend object is gone. A
 * message goes from the waiting deque to the list of the consumer id that received it, then leaves
 * by ack, returns to the back by nack or to the front by give_back. Changes to the waiting deque
 * end in persist, which writes the snapshot and releases the lock, except a purge, which removes
 * the file. Each State also enters a process-wide set, through which the fork handlers take all
 * the locks.
 */
#include "queue/backends/memory_backend.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <set>

#include "core/standard_descriptors.hpp"
#include "log/console_notice.hpp"

namespace qelm {

// ---- the snapshot file ------------------------------------------------------------------

namespace {

QELMError io_error(Words prefix, int err) { return QELMError::io(prefix + ErrorText::system_message(err)); }

std::string random_suffix() {
  std::uint64_t v = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop fills the rest of v
  // from where it stopped.
  for (std::size_t got = 0; got < sizeof v;) {
    const ssize_t n = ::getrandom(reinterpret_cast<char*>(&v) + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No random source: O_EXCL below still refuses an existing name.
      v ^= static_cast<std::uint64_t>(::getpid()) << 32 | static_cast<std::uint64_t>(::time(nullptr));
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return fmt::format("{:016x}", v);
}

// 0 or the errno of the failed write.
int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write of no bytes would repeat forever, so it counts as an I/O error.
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

QELMResult<void> write_persistence_file(std::vector<QELMQueueMessage> messages, std::string path) {
  auto text = encode_messages(messages);
  // Encoding comes before any file is touched, so a message that cannot be encoded leaves nothing
  // to clean up.
  if (!text) return fail(QELMError::serde(kSerializationFailedPrefix + text.error().first_text()));

  // The directory keeps its slash: "data/q.json" gives "data/" and "q.json", and a temporary name
  // of "data/.q.json.", 16 hex digits and ".tmp". Being in the same directory keeps the rename
  // within one filesystem.
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = fmt::format("{}.{}.{}.tmp", dir, base, random_suffix());
    fd = opened_above_standard(
        [&] { return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); });
    // Only a name already taken is worth another random suffix; other errors would just repeat.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(io_error(kFileOpenFailedPrefix, errno));
  int err = write_all(fd, text->data(), text->size());
  // Synced before the rename, so that the final name does not come to stand for data not yet on
  // disk. From here on err keeps the first failure, and later steps do not overwrite it.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return fail(io_error(kFileWriteFailedPrefix, err));
  }
  return {};
}

void warn_on_stderr(std::string_view queue_name, const QELMError& error) {
  write_console_notice(ErrorText::format("qelm: memory queue '{}': snapshot not written: {}", PeerText(queue_name),
                                         error.message_text()));
}

// ---- the shared state -----------------------------------------------------------------

struct QELMMemoryQueueBackend::State {
  const std::string name;
  const std::optional<std::string> path;
  const QueueWarningHook warn;

  // Guards the fields below, and the snapshot file's writes. A fork takes
  // every queue's: the child's copy is whole and its lock free.
  mutable std::mutex lock;
  std::deque<QELMQueueMessage> queue;
  std::map<std::string, std::deque<QELMQueueMessage>, std::less<>> processing;

  State(std::string n, std::optional<std::string> p, QueueWarningHook w);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Rewrites the snapshot file under `held`, so writes follow the order of
  // the changes, then lets it go: a failure is told outside the lock (the
  // hook may wait on standard error, or use the queue).
  void persist(std::unique_lock<std::mutex>& held) const {
    // Without a path the lock stays held, and the caller's unique_lock releases it on return.
    // Callers must therefore not touch guarded fields after persist, since with a path the lock is
    // already gone.
    if (!path) return;
    std::vector<QELMQueueMessage> copy(queue.begin(), queue.end());
    auto written = write_persistence_file(std::move(copy), *path);
    held.unlock();
    if (!written && warn) warn(name, written.error());
  }
};

namespace {

using State = QELMMemoryQueueBackend::State;

// Live queues, whose locks a fork holds across it. Never destroyed.
struct LiveStates {
  std::mutex mu;
  std::set<State*> states;  // ordered: fork takes their locks in one order
};

// Built on first use, so a queue created during static initialization finds it ready.
LiveStates& live_states() {
  static auto* live = new LiveStates;
  return *live;
}

// Holding live.mu until the parent or child handler runs keeps the set unchanged in between. The
// order is live.mu first, then the queues' locks, so code holding a queue's lock must not take
// live.mu.
void lock_for_fork() {
  auto& live = live_states();
  live.mu.lock();
  for (State* s : live.states) s->lock.lock();
}

void unlock_in_parent() {
  auto& live = live_states();
  for (State* s : live.states) s->lock.unlock();
  live.mu.unlock();
}

void unlock_in_child() {
  auto& live = live_states();
  // The child has only the forking thread, so no other can hold or wait for these locks; new
  // mutexes are built in place of the locked ones.
  for (State* s : live.states) new (&s->lock) std::mutex;
  new (&live.mu) std::mutex;
}

// Registered when the library is loaded: before the C handle table's
// handlers, whose prepare waits for calls in flight that may want a queue's
// lock, and so runs first.
[[maybe_unused]] const bool fork_handlers_registered =
    ::pthread_atfork(lock_for_fork, unlock_in_parent, unlock_in_child) == 0;

}  // namespace

QELMMemoryQueueBackend::State::State(std::string n, std::optional<std::string> p, QueueWarningHook w)
    : name(std::move(n)), path(std::move(p)), warn(std::move(w)) {
  auto& live = live_states();
  std::lock_guard guard(live.mu);
  live.states.insert(this);
}

// The body runs before the members are destroyed, so a fork never finds a State in the set whose
// lock is gone.
QELMMemoryQueueBackend::State::~State() {
  auto& live = live_states();
  std::lock_guard guard(live.mu);
  live.states.erase(this);
}

namespace {

class MemoryProducer final : public QELMQueueProducer {
 public:
  explicit MemoryProducer(std::shared_ptr<State> state) : state_(std::move(state)) {}

  QELMResult<void> send(QELMQueueMessage message) override {
    std::unique_lock g(state_->lock);
    state_->queue.push_back(std::move(message));
    state_->persist(g);
    return {};
  }

  // One lock for the whole batch: no receive sees part of it, and the snapshot is written once.
  QELMResult<void> send_batch(std::vector<QELMQueueMessage> messages) override {
    std::unique_lock g(state_->lock);
    for (auto& m : messages) state_->queue.push_back(std::move(m));
    state_->persist(g);
    return {};
  }

 private:
  std::shared_ptr<State> state_;
};

class MemoryConsumer final : public QELMQueueConsumer {
 public:
  MemoryConsumer(std::shared_ptr<State> state, std::string id) : state_(std::move(state)), id_(std::move(id)) {}

  QELMResult<std::optional<QELMQueueMessage>> receive() override {
    // Pausing stops only receive; messages already held can still be settled.
    if (paused_.load(std::memory_order_acquire)) return std::nullopt;
    std::unique_lock g(state_->lock);
    if (state_->queue.empty()) return std::nullopt;
    QELMQueueMessage m = std::move(state_->queue.front());
    state_->queue.pop_front();
    auto it = state_->processing.find(id_);
    if (it == state_->processing.end()) it = state_->processing.emplace(id_, std::deque<QELMQueueMessage>{}).first;
    // The list keeps a copy for a later nack or give_back. The snapshot holds only the waiting
    // deque, so a message handed out is no longer in the file.
    it->second.push_back(m);
    state_->persist(g);
    return m;
  }

  // A message this consumer does not hold (never received by it, settled
  // already, purged) is settled by nothing: the call fails.
  QELMResult<void> ack(std::string_view message_id) override {
    // The waiting messages do not change here, so there is no snapshot to write.
    std::lock_guard g(state_->lock);
    if (!take(message_id)) return fail(QELMError::other(kMemoryQueueNotHeld));
    return {};
  }

  QELMResult<void> nack(std::string_view message_id) override {
    std::unique_lock g(state_->lock);
    auto m = take(message_id);
    if (!m) return fail(QELMError::other(kMemoryQueueNotHeld));
    ++m->retry_count;
    state_->queue.push_back(std::move(*m));
    state_->persist(g);
    return {};
  }

  QELMResult<void> pause() override {
    paused_.store(true, std::memory_order_release);
    return {};
  }
  QELMResult<void> resume() override {
    paused_.store(false, std::memory_order_release);
    return {};
  }

  QELMResult<void> give_back(std::span<const std::string> message_ids) override {
    std::unique_lock g(state_->lock);
    // Walked backwards because each goes to the front: with c waiting, giving back a, b pushes b,
    // then a, leaving a, b, c. Ids not held are skipped, and retry_count stays as it was.
    for (auto id = message_ids.rbegin(); id != message_ids.rend(); ++id)
      if (auto m = take(*id)) state_->queue.push_front(std::move(*m));
    state_->persist(g);
    return {};
  }

 private:
  // The first message of this consumer's list with the id, taken out.
  std::optional<QELMQueueMessage> take(std::string_view message_id) {
    // The caller must hold the lock. A list emptied here stays in the map, so its consumer id
    // still counts in the stats.
    auto it = state_->processing.find(id_);
    if (it == state_->processing.end()) return std::nullopt;
    auto& list = it->second;
    for (auto m = list.begin(); m != list.end(); ++m) {
      if (m->id != message_id) continue;
      QELMQueueMessage out = std::move(*m);
      list.erase(m);
      return out;
    }
    return std::nullopt;
  }

  std::shared_ptr<State> state_;
  // Consumers created with the same id share one list, and each can settle what the other
  // received.
  std::string id_;
  std::atomic<bool> paused_{false};
};

}  // namespace

QELMMemoryQueueBackend::QELMMemoryQueueBackend(std::string name, std::optional<std::string> path, QueueWarningHook warn)
    : name_(name), persistence_path_(path), state_(std::make_shared<State>(name, path, std::move(warn))) {}

QELMMemoryQueueBackend::~QELMMemoryQueueBackend() = default;

std::shared_ptr<QELMMemoryQueueBackend> QELMMemoryQueueBackend::create(std::string queue_name,
                                                                       std::optional<std::string> persistence_path,
                                                                       QueueWarningHook warn) {
  // The constructor is private, which make_shared could not call.
  return std::shared_ptr<QELMMemoryQueueBackend>(
      new QELMMemoryQueueBackend(std::move(queue_name), std::move(persistence_path), std::move(warn)));
}

QELMResult<std::unique_ptr<QELMQueueProducer>> QELMMemoryQueueBackend::create_producer() {
  return std::make_unique<MemoryProducer>(state_);
}

QELMResult<std::unique_ptr<QELMQueueConsumer>> QELMMemoryQueueBackend::create_consumer(std::string_view consumer_id) {
  return std::make_unique<MemoryConsumer>(state_, std::string(consumer_id));
}

QELMResult<QELMQueueStats> QELMMemoryQueueBackend::get_queue_stats() {
  QELMQueueStats s;
  s.queue_name = name_;
  s.producer_count = 1;
  std::lock_guard g(state_->lock);
  s.message_count = state_->queue.size();
  s.consumer_count = static_cast<std::uint32_t>(state_->processing.size());
  return s;
}

QELMResult<void> QELMMemoryQueueBackend::purge_queue() {
  std::lock_guard g(state_->lock);
  state_->queue.clear();
  state_->processing.clear();
  // Removed under the lock, so it cannot delete the snapshot of a later send.
  if (persistence_path_) ::unlink(persistence_path_->c_str());  // a failed removal is ignored
  return {};
}

std::vector<QELMQueueMessage> QELMMemoryQueueBackend::processing(std::string_view consumer_id) const {
  std::lock_guard g(state_->lock);
  // Looked up with find, so asking about an unknown id adds no entry that the stats would count.
  auto it = state_->processing.find(consumer_id);
  if (it == state_->processing.end()) return {};
  return std::vector<QELMQueueMessage>(it->second.begin(), it->second.end());
}

}  // namespace qelm
