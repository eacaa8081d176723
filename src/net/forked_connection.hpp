#pragma once
// What a connection that serves only the process that opened it (a Redis
// connection, an AMQP connection) answers a call made in a forked child.

#include <string_view>

namespace qelm {

inline constexpr std::string_view kConnectionOfAnotherProcess =
    "the connection was opened by another process (this one was forked from it); open a new connection here";

}  // namespace qelm
