// A scripted gRPC peer for the client tests, on libgrpc++'s generic callback
// service. It listens on 127.0.0.1 port 0, prints the port on a line of its
// own and serves until its standard input closes.
//
//   qelm_grpc_test_server [--tls DIR]
//
// With --tls it serves TLS with a certificate for "localhost" only, issued by
// a CA it writes to DIR/ca.pem.
//
// The method name (the path's last segment) chooses the behaviour:
//   Status<code>          that status, message "scripted <code>"
//   FailThenEcho<n>       UNAVAILABLE for the first n calls on this path, then echo
//   Delay<ms>             echo after ms, unless the call is cancelled first
//   Size<n>               a reply message of exactly n bytes (n >= 6)
//   Twice                 field 1 twice: "first", then "second"
//   Other                 fields 2 and 3 only
//   Malformed             field 1 whose length runs past the end
//   Report                "path=...\nmetadata=k1,k2\ndeadline_ms=..." (metadata keys sorted)
//   Arrivals              the arrival times (ms) of the calls on the path given as the request value
//   Cancelled             how many calls were cancelled so far
//   Raw                   the request message as it arrived, as the reply's value
//   Message               INTERNAL, with the request value as the status message
//   Exhausted             RESOURCE_EXHAUSTED, with the request value as the status message
//   ExhaustedLate         the same after a reply message
//   Trailer<n>            INTERNAL "scripted trailer", with a trailer "x-big" of n bytes
//   Initial<n>            echo, with initial metadata "x-big" of n bytes
//   anything else         echo of the request message

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "grpc/bytes_value.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string to_string(const grpc::ByteBuffer& b) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (b.Dump(&slices).ok())
    for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

grpc::ByteBuffer to_buffer(const std::string& s) {
  grpc::Slice slice(s);
  return grpc::ByteBuffer(&slice, 1);
}

std::string bytes_value(std::string_view text) {
  return qelm::grpc_wire::encode_bytes_value({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::string value_of(const std::string& message) {
  auto v = qelm::grpc_wire::decode_bytes_value({reinterpret_cast<const std::uint8_t*>(message.data()), message.size()});
  return v ? std::string(v->begin(), v->end()) : std::string();
}

// A BytesValue whose encoding is exactly n bytes long.
std::string message_of_size(std::size_t n) {
  for (std::size_t varint = 1; varint <= 5; ++varint) {
    if (n < 1 + varint) break;
    std::size_t len = n - 1 - varint;
    std::string m = bytes_value(std::string(len, 'x'));
    if (m.size() == n) return m;
  }
  return {};
}

bool has_number(std::string_view method, std::string_view name, long& n) {
  if (!method.starts_with(name)) return false;
  n = std::atol(std::string(method.substr(name.size())).c_str());
  return true;
}

struct State {
  std::mutex m;
  std::map<std::string, std::vector<long>> arrivals;  // path -> ms since start
  std::atomic<int> cancelled{0};
  Clock::time_point start = Clock::now();
};

class Call : public grpc::ServerGenericBidiReactor {
 public:
  Call(State& state, grpc::GenericCallbackServerContext* ctx) : state_(state), ctx_(ctx) { StartRead(&request_); }

  void OnReadDone(bool ok) override {
    if (!ok) return Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
    const std::string path = ctx_->method();
    const std::string method = path.substr(path.rfind('/') + 1);
    const std::string message = to_string(request_);
    std::size_t seen = 0;
    {
      std::lock_guard lock(state_.m);
      auto& a = state_.arrivals[path];
      a.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - state_.start).count());
      seen = a.size();
    }
    long n = 0;
    if (has_number(method, "Status", n)) {
      return Finish(grpc::Status(static_cast<grpc::StatusCode>(n), "scripted " + std::to_string(n)));
    }
    if (method == "Details")
      return Finish(grpc::Status(grpc::StatusCode::INTERNAL, "scripted details", value_of(message)));
    if (has_number(method, "Trailer", n)) {
      ctx_->AddTrailingMetadata("x-big", std::string(static_cast<std::size_t>(n), 'x'));
      return Finish(grpc::Status(grpc::StatusCode::INTERNAL, "scripted trailer"));
    }
    if (has_number(method, "Initial", n)) {
      ctx_->AddInitialMetadata("x-big", std::string(static_cast<std::size_t>(n), 'x'));
      return reply(message);
    }
    if (has_number(method, "FailThenEcho", n)) {
      if (static_cast<long>(seen) <= n) return Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "not yet"));
      return reply(message);
    }
    if (has_number(method, "Delay", n)) {
      std::thread([this, n, message] {
        auto until = Clock::now() + std::chrono::milliseconds(n);
        while (Clock::now() < until && !cancelled_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (cancelled_)
          Finish(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
        else
          reply(message);
      }).detach();
      return;
    }
    if (has_number(method, "Size", n)) return reply(message_of_size(static_cast<std::size_t>(n)));
    if (method == "Twice") return reply(bytes_value("first") + bytes_value("second"));
    if (method == "Other") return reply(std::string("\x12\x02xy\x18\x05", 6));
    if (method == "Malformed")
      return reply(
          std::string("\x0A\x05"
                      "a",
                      3));
    if (method == "Report") {
      std::set<std::string> keys;
      for (const auto& [k, v] : ctx_->client_metadata()) keys.emplace(k.data(), k.size());
      std::string text = "path=" + path + "\nmetadata=";
      bool first = true;
      for (const auto& k : keys) text += (first ? "" : ",") + k, first = false;
      const auto left = ctx_->deadline() - std::chrono::system_clock::now();
      text += "\ndeadline_ms=" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
      return reply(bytes_value(text));
    }
    if (method == "Arrivals") {
      std::string text;
      std::lock_guard lock(state_.m);
      for (long t : state_.arrivals[value_of(message)]) text += (text.empty() ? "" : ",") + std::to_string(t);
      return reply(bytes_value(text));
    }
    if (method == "Raw") return reply(bytes_value(message));
    if (method == "Message") return Finish(grpc::Status(grpc::StatusCode::INTERNAL, value_of(message)));
    if (method == "Exhausted") return Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, value_of(message)));
    if (method == "ExhaustedLate") {
      response_ = to_buffer(bytes_value("late"));
      return StartWriteAndFinish(&response_, grpc::WriteOptions(),
                                 grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, value_of(message)));
    }
    if (method == "Cancelled") return reply(bytes_value(std::to_string(state_.cancelled.load())));
    reply(message);
  }

  void OnCancel() override {
    if (!cancelled_.exchange(true)) ++state_.cancelled;
  }
  void OnDone() override { delete this; }

 private:
  void reply(const std::string& message) {
    response_ = to_buffer(message);
    StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
  }

  State& state_;
  grpc::GenericCallbackServerContext* ctx_;
  grpc::ByteBuffer request_, response_;
  std::atomic<bool> cancelled_{false};
};

class Service : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new Call(state_, ctx);
  }

 private:
  State state_;
};

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void openssl(const std::filesystem::path& dir, const std::string& args) {
  std::string cmd = "cd '" + dir.string() + "' && openssl " + args + " >>openssl.log 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    std::cerr << "openssl " << args << " failed\n";
    std::exit(2);
  }
}

// A CA (ca.pem) and a certificate for "localhost" only (server.pem, server.key).
grpc::SslServerCredentialsOptions make_tls(const std::filesystem::path& dir) {
  std::ofstream(dir / "ca.cnf") << "[req]\ndistinguished_name = dn\nprompt = no\nx509_extensions = ca\n"
                                   "[dn]\nCN = grpc test CA\n"
                                   "[ca]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign\n";
  std::ofstream(dir / "server.cnf") << "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = localhost\n"
                                       "[server]\nbasicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\n"
                                       "subjectAltName = DNS:localhost\n";
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  openssl(dir, "req -x509 " + ec + "-keyout ca.key -out ca.pem -days 2 -config ca.cnf");
  openssl(dir, "req -new " + ec + "-keyout server.key -out server.csr -config server.cnf");
  openssl(dir,
          "x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
          "-extfile server.cnf -extensions server");
  grpc::SslServerCredentialsOptions options;
  options.pem_key_cert_pairs.push_back({read_file(dir / "server.key"), read_file(dir / "server.pem")});
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (argc == 3 && std::string(argv[1]) == "--tls") creds = grpc::SslServerCredentials(make_tls(argv[2]));
  Service service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", creds, &port);
  builder.RegisterCallbackGenericService(&service);
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) return 1;
  std::cout << port << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  std::_Exit(0);
}
