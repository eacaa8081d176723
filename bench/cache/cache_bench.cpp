// Cache costs in C++: memory backend and manager, the Redis backend, and a
// bare hiredis round trip on the same server for reference.
//   bench_cache [--benchmark_filter=...]   (Redis: QELM_TEST_REDIS_URL, default redis://127.0.0.1:6379)
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "cache/backends/memory_backend.hpp"
#include "cache/backends/redis_backend.hpp"
#include "cache/manager.hpp"

namespace {

using namespace qelm;

std::string redis_url() {
  const char* u = std::getenv("QELM_TEST_REDIS_URL");
  return u ? u : "redis://127.0.0.1:6379";
}

// Every thread runs this whole function and so fills a cache of its own: the runs with 1 to 8
// threads show how separate backends scale, not contention for one.
void BM_MemoryBackendGet(benchmark::State& state) {
  QELMMemoryBackend cache;
  (void)cache.set("bench:key", "\"a short cached value\"", std::nullopt);
  for (auto _ : state) benchmark::DoNotOptimize(cache.get("bench:key"));
}
BENCHMARK(BM_MemoryBackendGet)->ThreadRange(1, 8);

void BM_ManagerGetMemory(benchmark::State& state) {
  QELMCacheManager m(std::make_shared<QELMMemoryBackend>());
  (void)m.set("bench:key", "a short cached value", std::nullopt);
  for (auto _ : state) benchmark::DoNotOptimize(m.get("bench:key"));
}
BENCHMARK(BM_ManagerGetMemory);

void BM_ManagerSetMemory(benchmark::State& state) {
  QELMCacheManager m(std::make_shared<QELMMemoryBackend>());
  // The same key is overwritten each time, so the cache stays at one entry however many iterations
  // run.
  for (auto _ : state) benchmark::DoNotOptimize(m.set("bench:key", "a short cached value", 3600));
}
BENCHMARK(BM_ManagerSetMemory);

// On failure the run is marked as skipped and null comes back; the caller must then return before
// its timing loop.
std::shared_ptr<QELMRedisBackend> open_redis(benchmark::State& state) {
  auto b = QELMRedisBackend::open(redis_url());
  if (!b) state.SkipWithError(b.error().message().c_str());
  return b ? *b : nullptr;
}

void BM_ManagerGetRedis(benchmark::State& state) {
  auto b = open_redis(state);
  if (!b) return;
  QELMCacheManager m(b);
  (void)m.set("bench:qelm", "a short cached value", 600);
  for (auto _ : state) benchmark::DoNotOptimize(m.get("bench:qelm"));
}
// Waiting for the server's answer uses hardly any CPU time, so only the wall clock shows the cost
// of a round trip.
BENCHMARK(BM_ManagerGetRedis)->UseRealTime();

void BM_ManagerSetRedis(benchmark::State& state) {
  auto b = open_redis(state);
  if (!b) return;
  QELMCacheManager m(b);
  for (auto _ : state) benchmark::DoNotOptimize(m.set("bench:qelm", "a short cached value", 600));
}
BENCHMARK(BM_ManagerSetRedis)->UseRealTime();

void BM_RawHiredisGet(benchmark::State& state) {
  redisContext* c = redisConnect("127.0.0.1", 6379);
  // hiredis returns null when it cannot allocate a context, but a failed connection comes back as
  // a context with err set, which still has to be freed.
  if (!c || c->err) {
    state.SkipWithError("no Redis on 127.0.0.1:6379");
    if (c) redisFree(c);
    return;
  }
  // hiredis sends the %s argument as one value, so its spaces do not split the command.
  freeReplyObject(redisCommand(c, "SET bench:raw %s", "\"a short cached value\""));
  // The caller owns each reply; freeing it is part of the timed round trip.
  for (auto _ : state) freeReplyObject(redisCommand(c, "GET bench:raw"));
  redisFree(c);
}
BENCHMARK(BM_RawHiredisGet)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
