#pragma once
// The socket of one AMQP connection (TCP, or TLS for amqps), non-blocking,
// read and written in frames by the one thread that owns it. Every wait ends
// at the deadline it is given. A frame's header is checked (type, channel,
// size) before any of its payload is read, so the buffer holds at most one
// frame and one read beyond it.
//
//   auto wire = AmqpWire::connect({"127.0.0.1", 5672}, deadline);
//   (*wire)->put_frame(kFrameMethod, 0, payload);
//   (*wire)->flush(deadline);
//   auto frame = (*wire)->next(deadline);   // nullopt: none complete by then

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error_text.hpp"

namespace qelm {

inline constexpr std::uint8_t kFrameMethod = 1;
inline constexpr std::uint8_t kFrameHeader = 2;
inline constexpr std::uint8_t kFrameBody = 3;
inline constexpr std::uint8_t kFrameHeartbeat = 8;
// The frame size this client asks for, and allows before the broker's tuning.
inline constexpr std::uint32_t kFrameMax = 131072;
inline constexpr std::size_t kFrameOverhead = 8;  // header and end byte

// Why a read or write failed.
struct AmqpIoFault {
  enum class Kind { Timeout, Closed, Reset, Protocol, Other };
  Kind kind = Kind::Other;
  ErrorText text;
};

inline constexpr std::string_view kTimedOut = "timed out waiting for the broker";

struct AmqpFrame {
  std::uint8_t type = 0;
  std::uint16_t channel = 0;
  std::string_view payload;  // valid until the next read
};

struct AmqpAddress {
  std::string host;
  int port = 5672;
  bool tls = false;
  std::string ca_file;  // trusted roots for TLS; empty: the TLS clients' default
  int abort_fd = -1;    // readable: every wait ends at once, as at its deadline
};

class AmqpWire {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects (and shakes hands for TLS, verifying the peer) before `deadline`.
  static std::expected<std::unique_ptr<AmqpWire>, ErrorText> connect(const AmqpAddress& address,
                                                                     Clock::time_point deadline);
  ~AmqpWire();
  AmqpWire(const AmqpWire&) = delete;
  AmqpWire& operator=(const AmqpWire&) = delete;

  int fd() const { return fd_; }
  // The broker's tuning: the largest frame, the highest channel.
  void limit(std::uint32_t frame_max, std::uint16_t channel_max) {
    frame_max_ = frame_max;
    channel_max_ = channel_max;
  }
  std::uint32_t frame_max() const { return frame_max_; }
  // Waits end at once while `fd` is readable (-1: none).
  void abort_on(int fd) { abort_fd_ = fd; }

  // Queues bytes for the next flush.
  void put(std::string_view bytes) { out_.append(bytes); }
  void put_frame(std::uint8_t type, std::uint16_t channel, std::string_view payload);
  std::size_t queued() const { return out_.size(); }
  // Writes what is queued. `nothing_written` tells, on failure, whether any of it went.
  std::expected<void, AmqpIoFault> flush(Clock::time_point deadline, bool* nothing_written = nullptr);
  // How many bytes the last flush wrote.
  std::size_t flushed() const { return flushed_; }

  // The next whole frame, waiting until `deadline` at most (a deadline in the
  // past: only what can be read now); nullopt when none is complete by then.
  std::expected<std::optional<AmqpFrame>, AmqpIoFault> next(Clock::time_point deadline);
  // The socket may have become readable (a poll said so): the next read tries it.
  void readable() { may_read_ = true; }
  // Bytes of an unfinished frame are buffered: since when.
  std::optional<Clock::time_point> partial_since() const;
  // When the last byte came.
  Clock::time_point last_read() const { return last_read_; }
  Clock::time_point last_write() const { return last_write_; }

 private:
  AmqpWire() = default;
  // One read into the buffer: >0 bytes, 0 would block.
  std::expected<std::size_t, AmqpIoFault> read_some();
  std::expected<std::size_t, AmqpIoFault> write_some(std::string_view bytes);
  // Polls for `events` until `deadline`; false when it passed.
  bool wait(short events, Clock::time_point deadline) const;
  std::optional<AmqpIoFault> check_header() const;

  int fd_ = -1;
  int abort_fd_ = -1;
  struct Tls;
  std::unique_ptr<Tls> tls_;
  std::uint32_t frame_max_ = kFrameMax;
  std::uint16_t channel_max_ = 0;
  // What was read: [consumed_, end_) of in_ is not handed out yet. Room for
  // the largest frame and one read beyond it.
  std::unique_ptr<char[]> in_;
  std::size_t end_ = 0;
  std::size_t consumed_ = 0;
  bool header_checked_ = false;
  Clock::time_point partial_since_{};
  std::string out_;
  std::size_t flushed_ = 0;
  Clock::time_point last_read_{}, last_write_{};
  bool want_write_for_read_ = false;  // TLS: a read that must write first
  // False after a TCP read came back short: the socket had no more, so the
  // next read waits for a poll to say it has (no read that would block).
  bool may_read_ = true;
};

}  // namespace qelm
