// N WebSocket readers of one server on 127.0.0.1, on one thread: they count
// the frames they read. Driven over stdin/stdout by bench_ws_broadcast.py:
//   ws_broadcast_readers PORT N [S] prints READY once all N are connected, and
//                                   S more that never read (stalled readers);
//   "expect K" on stdin             prints "DONE <CLOCK_MONOTONIC seconds>"
//                                   once the readers have read K frames in all;
//   "arm K"                         the same, and "ARMED" first, on the readers'
//                                   thread: the frames sent after it are timed
//                                   as they arrive.

#include <time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

struct Reader {
  explicit Reader(asio::io_context& ioc) : ws(ioc) {}
  websocket::stream<tcp::socket> ws;
  boost::beast::flat_buffer buffer;
};

double monotonic() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const auto port = static_cast<unsigned short>(std::stoi(argv[1]));
  const int n = std::stoi(argv[2]);
  const int stalled = argc > 3 ? std::stoi(argv[3]) : 0;
  asio::io_context ioc;
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < n; ++i) {
    auto r = std::make_unique<Reader>(ioc);
    r->ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    r->ws.handshake("127.0.0.1", "/");
    r->ws.read_message_max(0);
    readers.push_back(std::move(r));
  }
  std::vector<std::unique_ptr<Reader>> idle;
  for (int i = 0; i < stalled; ++i) {
    auto r = std::make_unique<Reader>(ioc);
    r->ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    r->ws.handshake("127.0.0.1", "/");
    idle.push_back(std::move(r));
  }
  std::uint64_t got = 0, target = 0;
  bool waiting = false;
  auto check = [&] {
    if (waiting && got >= target) {
      waiting = false;
      std::printf("DONE %.9f\n", monotonic());
      std::fflush(stdout);
    }
  };
  std::function<void(Reader*)> read = [&](Reader* r) {
    r->ws.async_read(r->buffer, [&, r](boost::system::error_code ec, std::size_t) {
      if (ec) return;
      r->buffer.clear();
      ++got;
      check();
      read(r);
    });
  };
  for (auto& r : readers) read(r.get());
  auto guard = asio::make_work_guard(ioc);
  std::thread commands([&] {
    std::string word;
    std::uint64_t k = 0;
    while (std::cin >> word >> k) {
      asio::post(ioc, [&, k, arm = word == "arm"] {
        target = k;
        waiting = true;
        if (arm) {
          std::printf("ARMED\n");
          std::fflush(stdout);
        }
        check();
      });
    }
    asio::post(ioc, [&] {
      for (auto* list : {&readers, &idle})
        for (auto& r : *list) {
          boost::system::error_code ignored;
          r->ws.next_layer().close(ignored);
        }
      guard.reset();
    });
  });
  std::printf("READY\n");
  std::fflush(stdout);
  ioc.run();
  commands.join();
  return 0;
}
