/*
 * Runs periodic health checks against service endpoints on its own threads and keeps a bounded
 * history of results per service. A start puts a coroutine on a strand of its own. That coroutine
 * waits for its due time, runs an HTTP exchange or a TCP connection attempt under a deadline, and
 * files the outcome for the status and summary calls to read. A stop is posted to the same strand
 * and then waited for, so probe state needs no lock, while the task table and the results have one
 * lock apiece. Threads appear with the first start and are joined when the checker is destroyed.
 */
#include "service_mesh/health_checker.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/blocking_pool.hpp"
#include "core/hash_mix.hpp"
#include "core/standard_descriptors.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"

namespace qelm {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr std::string_view kGrpcPrefix = "grpc://";
constexpr std::string_view kGrpcsPrefix = "grpcs://";
constexpr std::string_view kHttpPrefix = "http://";
constexpr std::string_view kHttpsPrefix = "https://";

constexpr std::string_view kTimedOut = "Health check timed out after {} ms";
constexpr std::string_view kExpectedStatus = "Expected status code {}, got {}";
constexpr std::string_view kInvalidUri = "Invalid URI: ";
constexpr std::string_view kNoAddress = "could not resolve to any address";
constexpr std::string_view kBadAddress = "invalid socket address";

// How long a stop or the destructor waits for a task to end; a task ends as
// soon as its strand runs the stop, so this bounds only a stalled checker.
constexpr auto kTaskEndWait = std::chrono::seconds(10);

// Adds without overflow: a sum past the clock's range becomes its maximum. Needs d >= 0, which the
// constructor ensures for the interval.
Steady::time_point later(Steady::time_point t, nanoseconds d) {
  if (t > Steady::time_point::max() - d) return Steady::time_point::max();
  return t + d;
}

using TextHash = KeyedStringHash;

// The endpoint text without the user information of its authority: a probe
// sends no credentials.
std::string without_user_info(std::string_view url) {
  const auto info = find_user_info(url);
  if (!info) return std::string(url);
  std::string out(url.substr(0, info->begin));
  out += url.substr(info->at + 1);
  return out;
}

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// "host:port" or "[v6]:port".
std::optional<HostPort> split_host_port(std::string_view text) {
  // "[::1]:80" has its bracket at index 4, so the host is "::1" and the port starts at index 6.
  // Brackets are dropped because the host goes to an address parser or the resolver.
  std::string_view host, port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // An unbracketed "::1:80" is refused, since its last colon could belong to the address as well
    // as to the port.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // Five digits at most keeps the value at or below 99999, so the sum cannot overflow before the
  // range test. "00080" is accepted as 80, "000080" is not.
  if (host.empty() || port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return HostPort{std::string(host), static_cast<std::uint16_t>(value)};
}

// The socket address a TCP probe connects to: the text itself, or the
// authority of a grpc:// or grpcs:// URL.
std::string_view tcp_target(std::string_view endpoint) {
  for (auto prefix : {kGrpcPrefix, kGrpcsPrefix}) {
    if (endpoint.starts_with(prefix)) {
      auto rest = endpoint.substr(prefix.size());
      rest = rest.substr(0, rest.find_first_of("/?#"));
      if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
      return rest;
    }
  }
  return endpoint;
}

// One check task. The fields below the strand are touched on the strand only.
struct Task {
  // kind is computed from the member endpoint, not from the moved-from parameter e. This relies on
  // endpoint being declared before kind.
  Task(asio::io_context& io, std::string s, std::string e)
      : strand(asio::make_strand(io)),
        service(std::move(s)),
        endpoint(std::move(e)),
        kind(health_check_kind(endpoint)) {}

  Strand strand;
  const std::string service;
  const std::string endpoint;
  const QELMHealthCheckType kind;

  // ticker points at a local of check_loop and abort_probe is set only while run_probe has a probe
  // under way. A stop finds them null at other times and relies on stopped alone.
  bool stopped = false;
  asio::steady_timer* ticker = nullptr;
  std::function<void()> abort_probe;

  // Under the checker's task lock.
  bool stopping = false;
  // Set by task_ended once the coroutine has finished. stop waits on it because the map entry may
  // already belong to a newer task.
  bool ended = false;
};

// What a probe in flight can be interrupted through (its deadline, a stop).
struct ProbeWatch {
  // Held through a shared_ptr by the probe, its deadline handler, abort_probe and the lookup's
  // notify, so a callback that arrives late still has a valid object.
  explicit ProbeWatch(const Strand& s) : socket(s), wake(s) {}

  // Interrupts whichever wait is current; the other calls then have nothing to end. Callers set
  // timed_out or aborted first, so that the woken probe can tell an interruption from an ordinary
  // failure. Must run on the strand.
  void abort() {
    signal.emit(asio::cancellation_type::terminal);
    boost::system::error_code ignored;
    socket.close(ignored);
    wake.cancel();
  }

  asio::cancellation_signal signal;  // the HTTP exchange
  tcp::socket socket;                // the TCP connection attempt
  asio::steady_timer wake;           // the wait for a name resolution
  bool timed_out = false;
  bool aborted = false;
  bool interrupted() const { return timed_out || aborted; }
};

// A name resolution on the blocking pool; the probe waits for it only as
// long as its deadline allows.
struct Lookup {
  // Shared by the probe and the pool job: getaddrinfo cannot be cancelled, so the job may outlive
  // the probe that asked for it. The mutex guards all the fields below.
  std::mutex mutex;
  bool done = false;
  std::vector<tcp::endpoint> endpoints;
  std::string error;
  std::function<void()> notify;  // set while the probe waits
};

void resolve_blocking(Lookup& lookup, const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  // One socket type keeps the resolver from listing an address once per type. AI_NUMERICSERV skips
  // the service name lookup, as the port is already a number.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  std::vector<tcp::endpoint> endpoints;
  std::string error;
  if (rc == 0) {
    for (auto* ai = found; ai; ai = ai->ai_next) {
      // Only these two families fit the endpoint's storage, so the filter must come before the raw
      // copy of the address.
      if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
      tcp::endpoint ep;
      std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
      ep.resize(ai->ai_addrlen);
      endpoints.push_back(ep);
    }
    ::freeaddrinfo(found);
  } else if (rc != EAI_NONAME && rc != EAI_NODATA) {
    // An unknown name leaves error empty, and tcp_probe then reports its own "could not resolve"
    // text instead of the resolver's.
    error = ::gai_strerror(rc);
  }
  std::lock_guard lock(lookup.mutex);
  lookup.done = true;
  lookup.endpoints = std::move(endpoints);
  lookup.error = std::move(error);
  // Called under the mutex, under which resolve also clears it, so no notification starts after
  // the probe has moved on. It merely posts, so holding the lock here cannot deadlock.
  if (lookup.notify) lookup.notify();
}

// Moves the lookup to the blocking pool and suspends until it is done or the probe is interrupted.
// In the latter case out and error stay untouched.
asio::awaitable<void> resolve(const HostPort& target, std::shared_ptr<ProbeWatch> w, std::vector<tcp::endpoint>& out,
                              std::string& error) {
  auto ex = co_await asio::this_coro::executor;
  auto lookup = std::make_shared<Lookup>();
  // The cancel is posted because the timer belongs to the strand and the lookup ends on a pool
  // thread. Posting also means that a very fast lookup cannot cancel before the wait below has
  // begun: this coroutine occupies the strand until it suspends.
  lookup->notify = [w, ex] { asio::post(ex, [w] { w->wake.cancel(); }); };
  BlockingPool::post([lookup, target] { resolve_blocking(*lookup, target.host, target.port); });
  // The timer never expires by itself; cancelling it is the wake-up signal. A wait begun after an
  // abort would have missed that cancel, hence the check before it.
  w->wake.expires_at(Steady::time_point::max());
  if (!w->interrupted()) co_await w->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(lookup->mutex);
  lookup->notify = nullptr;
  if (lookup->done) {
    out = std::move(lookup->endpoints);
    error = std::move(lookup->error);
  }
}

// Healthy means that one of the addresses accepted a connection; no data is exchanged. The view
// must stay valid across the suspensions, which the caller's hold on the task ensures.
asio::awaitable<void> tcp_probe(std::string_view endpoint, std::shared_ptr<ProbeWatch> w, EndpointCheckResult& r) {
  auto target = split_host_port(tcp_target(endpoint));
  if (!target) {
    r.error_message = std::string(kBadAddress);
    co_return;
  }
  std::vector<tcp::endpoint> endpoints;
  std::string error;
  boost::system::error_code ec;
  // A literal address needs no lookup and skips the blocking pool. Text that does not parse as one
  // is treated as a name.
  auto address = asio::ip::make_address(target->host, ec);
  if (!ec)
    endpoints.emplace_back(address, target->port);
  else
    co_await resolve(*target, w, endpoints, error);
  // An interrupted probe leaves without a verdict: run_probe writes the timeout result or drops
  // the check.
  if (w->interrupted()) co_return;
  if (endpoints.empty()) {
    r.error_message = error.empty() ? std::string(kNoAddress) : error;
    co_return;
  }
  for (const auto& ep : endpoints) {
    keep_standard_descriptors();
    auto [connect_ec] = co_await w->socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    // Closed after success and failure alike. async_connect reopens a closed socket for the next
    // address's family, so an IPv4 address can follow an IPv6 one.
    w->socket.close(ignored);
    if (!connect_ec) {
      r.is_healthy = true;
      // Clears the message left by an address tried earlier.
      r.error_message.reset();
      co_return;
    }
    r.error_message = connect_ec.message();
    // Without this the loop would reopen the socket that the abort closed and carry on past the
    // deadline.
    if (w->interrupted()) co_return;
  }
}

// Fails only for an endpoint that is no valid URI: nothing is filed then.
asio::awaitable<QELMResult<void>> http_probe(const HttpClient& client, const std::string& endpoint,
                                             std::shared_ptr<ProbeWatch> w, EndpointCheckResult& r) {
  auto url = parse_url(endpoint);
  if (!url) co_return fail(QELMError::service_mesh(kInvalidUri + url.error().message));
  HttpRequest request;
  request.url = without_user_info(endpoint);
  auto ex = co_await asio::this_coro::executor;
  // Spawned as a coroutine of its own so that the signal's slot is bound to the exchange, which
  // abort can then cancel while this coroutine resumes and finishes normally.
  auto reply = co_await asio::co_spawn(ex, client.async_send(request),
                                       asio::bind_cancellation_slot(w->signal.slot(), asio::use_awaitable));
  // A failed exchange is a valid unhealthy result to file, so the function itself succeeds.
  if (!reply) {
    r.error_message = reply.error().text();
    co_return QELMResult<void>{};
  }
  // Clamping keeps the cast from wrapping, which would turn 65736 into 200.
  auto status = static_cast<std::uint16_t>(std::clamp(reply->status, 0, 65535));
  r.status_code = status;
  r.is_healthy = status == kHealthExpectedStatus;
  if (!r.is_healthy) r.error_message = fmt::format(fmt::runtime(kExpectedStatus), kHealthExpectedStatus, status);
  co_return QELMResult<void>{};
}

}  // namespace

// Grpc endpoints are kept apart by kind, but run_probe checks them with the TCP connection
// attempt.
QELMHealthCheckType health_check_kind(std::string_view endpoint) {
  if (endpoint.starts_with(kGrpcPrefix) || endpoint.starts_with(kGrpcsPrefix)) return QELMHealthCheckType::Grpc;
  if (endpoint.starts_with(kHttpPrefix) || endpoint.starts_with(kHttpsPrefix)) return QELMHealthCheckType::Http;
  return QELMHealthCheckType::Tcp;
}

// Expects the results oldest first, as last_check is taken from the final one. With no results the
// status stays Unknown and last_check empty.
QELMHealthSummary summarize_health(std::string service_name, const std::vector<EndpointCheckResult>& results) {
  QELMHealthSummary s;
  s.service_name = std::move(service_name);
  if (results.empty()) return s;
  const std::uint64_t n = results.size();
  const auto healthy =
      static_cast<std::uint64_t>(std::count_if(results.begin(), results.end(), [](auto& r) { return r.is_healthy; }));
  s.total_checks = n;
  s.healthy_checks = healthy;
  s.unhealthy_checks = n - healthy;
  s.success_rate = static_cast<double>(healthy) / static_cast<double>(n) * 100.0;
  // Exact mean to the nanosecond: whole seconds and their remainders apart.
  constexpr std::uint64_t kNs = 1'000'000'000;
  std::uint64_t seconds = 0, nanos = 0;
  for (const auto& r : results) {
    // A negative duration counts as zero, since the cast would turn it into a huge unsigned
    // number.
    auto ns = static_cast<std::uint64_t>(std::max<nanoseconds::rep>(r.response_time.count(), 0));
    seconds += ns / kNs;
    nanos += ns % kNs;
  }
  seconds += nanos / kNs;
  nanos %= kNs;
  // For 1.5 s and 2.25 s the sums are 3 s and 750,000,000 ns. 3 / 2 gives 1 s, and the remaining
  // 1.75 s over 2 gives 0.875 s, so the mean is 1.875 s. Adding plain nanoseconds could overflow
  // on long durations.
  std::uint64_t mean = seconds / n * kNs + ((seconds % n) * kNs + nanos) / n;
  s.average_response_time = nanoseconds(static_cast<nanoseconds::rep>(
      std::min<std::uint64_t>(mean, static_cast<std::uint64_t>(std::numeric_limits<nanoseconds::rep>::max()))));
  s.last_check = results.back().timestamp;
  // Both limits are inclusive: 4 healthy of 5 is 80 percent and Healthy, 1 of 2 is Degraded, 1 of
  // 3 is Unhealthy.
  s.overall_status = s.success_rate >= 80.0   ? QELMHealthStatus::Healthy
                     : s.success_rate >= 50.0 ? QELMHealthStatus::Degraded
                                              : QELMHealthStatus::Unhealthy;
  return s;
}

// The state behind the public class. Running coroutines and their completion handlers hold its
// address, so it must not move and must outlive them.
struct QELMHealthChecker::Impl {
  Impl(nanoseconds interval_, HealthCheckerSettings settings_)
      : interval(interval_ > nanoseconds::zero() ? interval_ : nanoseconds(milliseconds(1))),
        settings(std::move(settings_)),
        timeout(std::min(settings.probe_timeout, std::chrono::duration_cast<milliseconds>(interval))),
        client(HttpClientOptions{
            .connect_timeout = timeout + milliseconds(1000),
            .total_timeout = timeout + milliseconds(1000),  // our own deadline ends it first
            .redirects = HttpRedirects::None,
            .ca_file = settings.ca_file,
            .verify_peer = settings.verify_peer,
            .read_body = false,
        }) {
    // The timeout is capped at the interval, and the cast to milliseconds cuts a 500 microsecond
    // interval to zero. This raises it to the smallest usable value.
    if (timeout <= milliseconds::zero()) timeout = milliseconds(1);
  }

  ~Impl() { shutdown(); }

  const nanoseconds interval;
  const HealthCheckerSettings settings;
  milliseconds timeout;
  const HttpClient client;

  // Lock order: tasks before results.
  mutable std::mutex tasks_mutex;
  std::condition_variable tasks_changed;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Task>, std::less<>> tasks;
  // Set once by shutdown; from then on start does nothing.
  bool closing = false;

  mutable std::shared_mutex results_mutex;
  std::unordered_map<std::string, std::deque<EndpointCheckResult>, TextHash, std::equal_to<>> results;

  // Made at the first start, under the task lock.
  std::unique_ptr<asio::io_context> io;
  // Keeps run() from returning while no check is active, so the threads stay ready for the next
  // start.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;

  std::atomic<pid_t> owner{::getpid()};  // the process whose threads run the checks

  // In a fork's child the runtime's threads are the parent's and do not
  // exist here, nor do the checks they run: both are left as they stand,
  // never run, joined nor ended from here, and the child's first start
  // makes a runtime of its own. The results filed before the fork stay.
  // Locks a thread of the parent held at the fork are made anew. Called
  // first by every public call.
  void own() {
    const pid_t pid = ::getpid();
    if (owner.load(std::memory_order_acquire) == pid) return;
    static std::mutex adopting;
    std::lock_guard lock(adopting);
    // Asked again under the lock because another thread may have adopted the object while this one
    // waited.
    if (owner.load(std::memory_order_acquire) == pid) return;
    new (&tasks_mutex) std::mutex;
    new (&tasks_changed) std::condition_variable;
    new (&results_mutex) std::shared_mutex;
    // Kept, never ended: their destructors would take the parent's locks and join its threads.
    new decltype(tasks)(std::move(tasks));
    tasks.clear();
    if (work) new decltype(work)(std::move(work));
    // A moved-from optional still holds a value. The guard left in it no longer owns any work, so
    // this reset does not touch the parent's context.
    work.reset();
    new decltype(threads)(std::move(threads));
    threads.clear();
    (void)io.release();
    // Stored last with release order, so a thread that reads this pid also sees the rebuilt locks
    // and emptied tables.
    owner.store(pid, std::memory_order_release);
  }

  // Needs the task lock held. A setting of zero threads still gives one.
  void ensure_runtime() {
    if (io) return;
    auto count = std::max<std::size_t>(settings.threads, 1);
    io = std::make_unique<asio::io_context>(static_cast<int>(count));
    work.emplace(io->get_executor());
    for (std::size_t i = 0; i < count; ++i) {
      threads.emplace_back([ctx = io.get()] {
        for (;;) {
          try {
            ctx->run();
            return;
          } catch (...) {
            // A handler's fault ends only that handler.
          }
        }
      });
    }
  }

  // Appends the result and drops the oldest ones above the limit. The service name is read for the
  // key before the result is moved from.
  void file(EndpointCheckResult result) {
    std::unique_lock lock(results_mutex);
    auto it = results.find(result.service_name);
    if (it == results.end()) it = results.emplace(result.service_name, std::deque<EndpointCheckResult>{}).first;
    it->second.push_back(std::move(result));
    while (it->second.size() > kHealthResultsPerService) it->second.pop_front();
  }

  // Returns at once and can be called with the task lock held, since the work is posted. On the
  // strand it ends the wait for the next round or the probe in flight, and a loop that is in
  // neither sees stopped at its next test.
  static void request_stop(const std::shared_ptr<Task>& task) {
    asio::post(task->strand, [task] {
      task->stopped = true;
      if (task->ticker) task->ticker->cancel();
      if (task->abort_probe) task->abort_probe();
    });
  }

  void task_ended(const std::shared_ptr<Task>& task) {
    std::lock_guard lock(tasks_mutex);
    task->ended = true;
    auto it = tasks.find(std::make_pair(task->service, task->endpoint));
    // The key may already belong to a newer task, started while this one was stopping. Comparing
    // the pointers keeps that entry in place.
    if (it != tasks.end() && it->second == task) tasks.erase(it);
    tasks_changed.notify_all();
  }

  // Runs one probe under the deadline. Returns nothing for an invalid URI or a probe ended by a
  // stop, so neither adds to the history.
  asio::awaitable<std::optional<EndpointCheckResult>> run_probe(std::shared_ptr<Task> task) {
    auto w = std::make_shared<ProbeWatch>(task->strand);
    asio::steady_timer deadline(task->strand, timeout);
    // The error code is set when the deadline is cancelled after a finished probe, and then
    // nothing is to be aborted.
    deadline.async_wait([w](boost::system::error_code ec) {
      if (!ec) {
        w->timed_out = true;
        w->abort();
      }
    });
    task->abort_probe = [w] {
      w->aborted = true;
      w->abort();
    };
    EndpointCheckResult r;
    r.endpoint = task->endpoint;
    bool filed = true;
    const auto start = Steady::now();
    if (task->kind == QELMHealthCheckType::Http) {
      auto outcome = co_await http_probe(client, task->endpoint, w, r);
      filed = outcome.has_value();
    } else {
      co_await tcp_probe(task->endpoint, w, r);
    }
    const auto end = Steady::now();
    deadline.cancel();
    task->abort_probe = nullptr;
    if (!filed || w->aborted) co_return std::nullopt;
    // Replaces whatever the interrupted operation left, such as a cancellation text, and also a
    // success that came in just as the deadline passed.
    if (w->timed_out) {
      r.is_healthy = false;
      r.status_code.reset();
      r.error_message = fmt::format(fmt::runtime(kTimedOut), timeout.count());
    }
    // The duration comes from the steady clock, which clock adjustments do not affect; the
    // timestamp is wall-clock time.
    r.response_time = std::max(std::chrono::duration_cast<nanoseconds>(end - start), nanoseconds::zero());
    r.timestamp = std::chrono::system_clock::now();
    co_return r;
  }

  asio::awaitable<void> check_loop(std::shared_ptr<Task> task) {
    asio::steady_timer ticker(task->strand);
    task->ticker = &ticker;
    // The first due time is now, so a new check probes at once rather than after an interval.
    auto next = Steady::now();
    while (!task->stopped) {
      ticker.expires_at(next);
      co_await ticker.async_wait(asio::as_tuple(asio::use_awaitable));
      if (task->stopped) break;
      if (task->kind != QELMHealthCheckType::Custom) {
        auto result = co_await run_probe(task);
        // A stop during the probe discards its result, so nothing from this task reappears after
        // stop has erased the service's history.
        if (task->stopped) break;
        if (result) {
          result->service_name = task->service;
          file(std::move(*result));
        }
      }
      // Counted from the planned time, not from the end of the probe, so the rhythm does not
      // drift: a 2 s probe every 10 s still starts at 0, 10 and 20. A due time already past makes
      // the next wait end at once.
      next = later(next, interval);
    }
    // The timer dies with this coroutine, and a stop posted earlier may still run afterwards; it
    // must then find null.
    task->ticker = nullptr;
  }

  QELMResult<void> start(std::string_view service, std::string_view endpoint) {
    own();
    std::lock_guard lock(tasks_mutex);
    if (closing) return {};
    auto key = std::make_pair(std::string(service), std::string(endpoint));
    // A pair that is already running is left alone, so repeated starts are harmless. A task that
    // is stopping does not count and is replaced in the map.
    if (auto it = tasks.find(key); it != tasks.end() && !it->second->stopping) return {};
    ensure_runtime();
    auto task = std::make_shared<Task>(*io, key.first, key.second);
    tasks.insert_or_assign(std::move(key), task);
    // The completion handler runs however the loop ends, an exception included, so waiters in stop
    // and shutdown are woken.
    asio::co_spawn(task->strand, check_loop(task), [this, task](std::exception_ptr) { task_ended(task); });
    return {};
  }

  // Ends the check and then erases the history. Results are stored by service alone, so those of
  // its other endpoints go too, even when no task matched.
  void stop(std::string_view service, std::string_view endpoint) {
    own();
    std::shared_ptr<Task> task;
    {
      std::unique_lock lock(tasks_mutex);
      auto it = tasks.find(std::make_pair(std::string(service), std::string(endpoint)));
      if (it != tasks.end()) {
        task = it->second;
        task->stopping = true;
        request_stop(task);
        // The wait releases the lock that task_ended needs. The local pointer keeps the task alive
        // once its map entry is gone.
        tasks_changed.wait_for(lock, kTaskEndWait, [&] { return task->ended; });
      }
    }
    std::unique_lock lock(results_mutex);
    if (auto it = results.find(service); it != results.end()) results.erase(it);
  }

  void shutdown() {
    own();
    bool ended = false;
    {
      std::unique_lock lock(tasks_mutex);
      // Set before the wait below gives up the lock, so no start can add a task in the meantime.
      closing = true;
      for (auto& [key, task] : tasks) {
        task->stopping = true;
        request_stop(task);
      }
      ended = tasks_changed.wait_for(lock, kTaskEndWait, [&] { return tasks.empty(); });
    }
    if (!io) return;
    // With every task ended the threads return once the last handlers ran.
    work.reset();
    // Reached with tasks left only after the wait has run out; stopping the context lets the
    // threads return without running the remaining handlers.
    if (!ended) io->stop();
    for (auto& t : threads) t.join();
    threads.clear();
    // Only after the joins, because the threads use the context through a raw pointer.
    io.reset();
  }
};

QELMHealthChecker::QELMHealthChecker(nanoseconds check_interval, HealthCheckerSettings settings)
    : impl_(std::make_unique<Impl>(check_interval, std::move(settings))) {}
QELMHealthChecker::~QELMHealthChecker() = default;
QELMHealthChecker::QELMHealthChecker(QELMHealthChecker&&) noexcept = default;
// Assigning over a live checker destroys its old state, which stops its checks and can block while
// they end. A moved-from checker has no state, and its methods return empty or zero values.
QELMHealthChecker& QELMHealthChecker::operator=(QELMHealthChecker&&) noexcept = default;

nanoseconds QELMHealthChecker::check_interval() const { return impl_ ? impl_->interval : nanoseconds::zero(); }
milliseconds QELMHealthChecker::probe_timeout() const { return impl_ ? impl_->timeout : milliseconds::zero(); }

QELMResult<void> QELMHealthChecker::start_health_check(std::string_view service_name, std::string_view endpoint) const {
  if (!impl_) return {};
  return impl_->start(service_name, endpoint);
}

void QELMHealthChecker::stop_health_check(std::string_view service_name, std::string_view endpoint) const {
  if (impl_) impl_->stop(service_name, endpoint);
}

// Returns a copy, oldest first, taken under a shared lock so that readers do not block one
// another. An unknown service gives an empty list.
std::vector<EndpointCheckResult> QELMHealthChecker::get_health_status(std::string_view service_name) const {
  if (!impl_) return {};
  impl_->own();
  std::shared_lock lock(impl_->results_mutex);
  auto it = impl_->results.find(service_name);
  if (it == impl_->results.end()) return {};
  return {it->second.begin(), it->second.end()};
}

// Works on the copy, so all figures describe the same moment and no lock is held during the
// arithmetic.
QELMHealthSummary QELMHealthChecker::get_service_health_summary(std::string_view service_name) const {
  return summarize_health(std::string(service_name), get_health_status(service_name));
}

// Adds a result under its own service_name, subject to the same limit as the probes' results; no
// running check is needed.
void QELMHealthChecker::file_result(EndpointCheckResult result) const {
  if (!impl_) return;
  impl_->own();
  impl_->file(std::move(result));
}

// A check being stopped still counts until its coroutine has ended.
std::size_t QELMHealthChecker::running_checks() const {
  if (!impl_) return 0;
  impl_->own();
  std::lock_guard lock(impl_->tasks_mutex);
  return impl_->tasks.size();
}

// Zero until the first start, and again in a fork's child until it starts a check itself.
std::size_t QELMHealthChecker::thread_count() const {
  if (!impl_) return 0;
  impl_->own();
  std::lock_guard lock(impl_->tasks_mutex);
  return impl_->threads.size();
}

}  // namespace qelm
