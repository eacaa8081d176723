// Times 64-byte binary echo round trips to a WebSocket server on 127.0.0.1.
//   ws_echo_client PORT [ROUND_TRIPS]   prints the mean round trip in microseconds

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  // A missing port ends the run with status 2, which keeps it apart from the status 1 of a bad
  // echo below.
  if (argc < 2) return 2;
  const auto port = static_cast<unsigned short>(std::stoi(argv[1]));
  const int n = argc > 2 ? std::stoi(argv[2]) : 20000;
  asio::io_context ioc;
  websocket::stream<asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  // Turns off Nagle's algorithm, which could hold back a small frame until earlier data is
  // acknowledged and so add waiting time to the measurement.
  ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
  ws.handshake("127.0.0.1", "/");
  ws.binary(true);
  const std::string payload(64, 'x');
  boost::beast::flat_buffer buffer;
  for (int i = 0; i < 200; ++i) {  // warm-up
    ws.write(asio::buffer(payload));
    ws.read(buffer);
    // A read appends to the buffer, so it is emptied after each trip; otherwise the second timed
    // read would leave 128 bytes and fail the size check.
    buffer.clear();
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    ws.write(asio::buffer(payload));
    ws.read(buffer);
    // Compares the length only, not the bytes.
    if (buffer.size() != payload.size()) return 1;
    buffer.clear();
  }
  const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  std::printf("%.2f\n", took.count() / n);
  ws.close(websocket::close_code::normal);
  return 0;
}
