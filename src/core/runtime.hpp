#pragma once
// Running asynchronous work from synchronous host calls.
//
// A host call that needs asynchronous work runs it on a fresh io_context made
// for that call, driven by the calling thread and torn down before return.
// Include this header only from implementation files: it pulls in Asio.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/blocking_pool.hpp"
#include "core/error.hpp"

namespace qelm {

namespace asio = boost::asio;

inline constexpr std::string_view kRuntimeCreateFailedPrefix = "Failed to create runtime: ";

// The io_context the calling thread is driving right now (the py_run
// lifecycle's or a per-call one), or nullptr.
asio::io_context* current_runtime();

// Marks `ctx` as the calling thread's current runtime for the scope's life.
class CurrentRuntimeScope {
 public:
  explicit CurrentRuntimeScope(asio::io_context& ctx);
  ~CurrentRuntimeScope();
  CurrentRuntimeScope(const CurrentRuntimeScope&) = delete;
  CurrentRuntimeScope& operator=(const CurrentRuntimeScope&) = delete;

 private:
  asio::io_context* previous_;
};

namespace detail {
// Creates an io_context or describes why it could not be created.
std::unique_ptr<asio::io_context> make_io_context(ErrorText& cause);
QELMError internal_fault_error(std::exception_ptr e);
}  // namespace detail

// Runs `op` to completion on a fresh io_context driven by this thread.
// Works from inside another running runtime too (the nested context runs on
// this thread until `op` ends). An exception escaping `op` becomes an error.
template <class T>
QELMResult<T> fresh_runtime_block_on(asio::awaitable<QELMResult<T>> op) {
  ErrorText cause;
  auto ctx = detail::make_io_context(cause);
  if (!ctx) return fail(QELMError::other(kRuntimeCreateFailedPrefix + cause));
  std::optional<QELMResult<T>> result;
  std::exception_ptr fault;
  {
    CurrentRuntimeScope scope(*ctx);
    asio::co_spawn(*ctx, std::move(op), [&](std::exception_ptr e, QELMResult<T> r) {
      if (e)
        fault = e;
      else
        result.emplace(std::move(r));
    });
    try {
      ctx->run();
    } catch (...) {
      fault = std::current_exception();
    }
  }
  ctx.reset();  // every handler and timer of this call is gone before return
  if (fault || !result) return fail(detail::internal_fault_error(fault));
  return std::move(*result);
}

// Runs a blocking call on the process-wide pool and resumes the awaiting
// coroutine on its own executor with the result.
template <class F>
requires(!std::is_void_v<std::invoke_result_t<F>>) asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  auto ex = co_await asio::this_coro::executor;
  auto value = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<R>)>(
      [ex](auto handler, F fn) {
        auto guard = asio::make_work_guard(ex);
        BlockingPool::post([fn = std::move(fn), handler = std::move(handler), guard = std::move(guard)]() mutable {
          std::exception_ptr e;
          std::optional<R> r;
          try {
            r.emplace(fn());
          } catch (...) {
            e = std::current_exception();
          }
          auto target = guard.get_executor();
          asio::post(target,
                     [h = std::move(handler), e, r = std::move(r)]() mutable { std::move(h)(e, std::move(r)); });
        });
      },
      asio::use_awaitable, std::move(f));
  co_return std::move(*value);
}

}  // namespace qelm
