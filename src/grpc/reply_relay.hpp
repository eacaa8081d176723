#pragma once
// Between libgrpc++ and a plain-text peer. libgrpc++ connects to an abstract
// Unix socket of the relay's own (connections of this process only), and
// the relay's thread carries each such connection to the peer. The peer's
// HTTP/2 frames are read as they come: a header block is handed on whole,
// in one frame, and a header block or a message length prefix past its
// bound ends the connection at that byte, the refusal noted for the call
// that met it. On a stream libgrpc++ has reset, a message is no longer
// bounded (libgrpc++ drops it); a header block still is, since the
// connection shares its compression state, but ends no call as a refusal.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"

namespace qelm::grpc_relay {

struct Bounds {
  std::size_t header_block = 0;  // a header block's bytes as sent (HPACK)
  std::size_t message = 0;       // a message's length as its prefix gives it
};

enum class Refused : std::uint8_t { None, Metadata, Message };

struct Refusal {
  Refused what = Refused::None;
  std::uint64_t found = 0;  // the refused message's length
};

class ReplyRelay {
 public:
  // Resolves `host` now; connections to it are made as libgrpc++ asks.
  static QELMResult<std::unique_ptr<ReplyRelay>> start(const std::string& host, std::uint16_t port, Bounds bounds);
  // Ends every connection and the thread.
  ~ReplyRelay();
  ReplyRelay(const ReplyRelay&) = delete;
  ReplyRelay& operator=(const ReplyRelay&) = delete;

  // The target for libgrpc++ ("unix-abstract:...").
  const std::string& target() const;
  // The refusal since the last take, if any; cleared.
  Refusal take_refusal();

  struct State;

 private:
  explicit ReplyRelay(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qelm::grpc_relay
