#pragma once
// ws_session_send: queues one binary message, waiting for room. Pulls in
// Asio: include it from implementation files only.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/error.hpp"
#include "ws/mod/records.hpp"

namespace qelm {

// Waits (on the calling coroutine's executor) while the queue is full.
boost::asio::awaitable<QELMResult<void>> ws_session_send(std::shared_ptr<QELMWSSession> session,
                                                         std::shared_ptr<const std::vector<std::uint8_t>> data);

}  // namespace qelm
