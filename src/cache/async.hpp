#pragma once
// Cache operations from coroutines. An operation of a backend that completes
// without waiting (memory) runs inline; one that waits on a server runs on
// the process-wide blocking pool, so the io_context thread keeps running.
// Include only from implementation files: it pulls in Asio.
//
//   auto v = co_await cache_async(manager, [](auto& m) { return m.get("k"); });

#include <memory>
#include <type_traits>

#include "cache/cache_backend.hpp"
#include "cache/manager.hpp"
#include "core/runtime.hpp"

namespace qelm {

namespace detail {
inline bool completes_without_waiting(const QELMCache& c) { return c.completes_without_waiting(); }
inline bool completes_without_waiting(const QELMCacheManager& m) { return m.backend()->completes_without_waiting(); }
}  // namespace detail

// `holder` is a backend or a manager; it is kept alive until `op` has run.
template <class Holder, class Op>
asio::awaitable<std::invoke_result_t<Op, Holder&>> cache_async(std::shared_ptr<Holder> holder, Op op) {
  if (detail::completes_without_waiting(*holder)) co_return op(*holder);
  co_return co_await run_blocking([holder = std::move(holder), op = std::move(op)]() mutable { return op(*holder); });
}

}  // namespace qelm
