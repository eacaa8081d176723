/*
 * Runs a scripted HTTP or HTTPS server on one background thread. The constructor prepares any
 * certificates, binds the port, spawns accept_loop on the io_context and only then starts the
 * thread. Each accepted socket gets its own session coroutine, which does the TLS handshake if
 * there is one and hands the stream to serve; serve reads a request, records it, looks up the
 * reply and sends it. The test's thread and the server's thread share the reply map and the
 * request list under one mutex. The destructor stops the context and joins the thread before that
 * state goes away.
 */
#include "support/http_standin.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.hpp"

namespace qelm::test {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
// Makes each co_await yield the error code as the first tuple element instead of throwing, so a
// client that hangs up ends its own session by a plain co_return.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool same_name(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal here reads as many characters from b as a has.
  // The casts are needed since std::tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The temporary stream is closed at the end of the statement, so the text is on disk before
// openssl is started.
void write_file(const std::filesystem::path& p, std::string_view text) { std::ofstream(p) << text; }

// The cd happens in the shell that std::system starts, so the test process keeps its own working
// directory. Output is appended to one log, so the exception's text also holds what earlier runs
// in this directory printed.
void run_openssl(const std::filesystem::path& dir, const std::string& args) {
  auto log = dir / "openssl.log";
  std::string cmd = "cd '" + dir.string() + "' && openssl " + args + " >>'" + log.string() + "' 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    throw std::runtime_error("openssl " + args + " failed: " + text.str());
  }
}

// A CA and a server certificate for 127.0.0.1 and localhost, EC P-256.
void make_certificates(const std::filesystem::path& dir) {
  write_file(dir / "ca.cnf",
             "[req]\ndistinguished_name = dn\nprompt = no\nx509_extensions = ca\n"
             "[dn]\nCN = qelm test CA\n"
             "[ca]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign, cRLSign\n"
             "subjectKeyIdentifier = hash\n");
  // The [server] section is not part of the signing request; it takes effect when the CA signs,
  // through -extfile and -extensions below.
  write_file(dir / "server.cnf",
             "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = 127.0.0.1\n"
             "[server]\nbasicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\n"
             "extendedKeyUsage = serverAuth\nsubjectAltName = IP:127.0.0.1, DNS:localhost\n"
             "authorityKeyIdentifier = keyid\n");
  // -nodes leaves the keys unencrypted, so neither openssl nor the server has to ask for a
  // passphrase.
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  // The order matters: the last command signs server.csr with ca.pem and ca.key, which the first
  // two commands write.
  run_openssl(dir, "req -x509 " + ec + "-keyout ca.key -out ca.pem -days 2 -config ca.cnf");
  run_openssl(dir, "req -new " + ec + "-keyout server.key -out server.csr -config server.cnf");
  run_openssl(dir,
              "x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
              "-extfile server.cnf -extensions server");
}

// Replaces server.pem and server.key with a certificate from the same CA
// whose only name is a common name of `name`'s bytes.
void reissue_server_certificate(const std::filesystem::path& dir, std::string_view name) {
  // Works for both PEM readers because they take the same four arguments. The caller owns the
  // object returned and frees it below.
  auto read_pem = [&](const char* file, auto reader) {
    FILE* f = std::fopen((dir / file).c_str(), "r");
    if (!f) throw std::runtime_error("cannot open the test CA");
    auto* got = reader(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!got) throw std::runtime_error("cannot read the test CA");
    return got;
  };
  X509* ca = read_pem("ca.pem", PEM_read_X509);
  EVP_PKEY* ca_key = read_pem("ca.key", PEM_read_PrivateKey);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  // 2 * 86400 is 172800 seconds, two days, like the -days 2 of the certificate replaced. The start
  // is set 60 seconds back so that the certificate is already valid when it is first used.
  X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 86400);
  X509_set_version(cert, X509_VERSION_3);
  X509_NAME* subject = X509_get_subject_name(cert);
  // The length is passed explicitly instead of -1, so a zero byte inside the name does not cut it
  // short.
  X509_NAME_add_entry_by_txt(subject, "CN", V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(name.data()),
                             static_cast<int>(name.size()), -1, 0);
  // The issuer has to equal the CA's subject, or a client could not build the chain to ca.pem.
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  X509_set_pubkey(cert, key);
  // Signing comes after every field is set, since the signature covers them all and a later change
  // would invalidate it.
  const bool signed_ok = X509_sign(cert, ca_key, EVP_sha256()) > 0;
  FILE* out_cert = std::fopen((dir / "server.pem").c_str(), "w");
  FILE* out_key = std::fopen((dir / "server.key").c_str(), "w");
  // The server's certificate goes first and the CA's after it, the order in which
  // use_certificate_chain_file expects a chain.
  const bool written = out_cert && out_key && PEM_write_X509(out_cert, cert) && PEM_write_X509(out_cert, ca) &&
                       PEM_write_PrivateKey(out_key, key, nullptr, nullptr, 0, nullptr, nullptr);
  if (out_cert) std::fclose(out_cert);
  if (out_key) std::fclose(out_key);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  // Failure is reported only here, after the files are closed and the OpenSSL objects freed.
  if (!signed_ok || !written) throw std::runtime_error("cannot make the test certificate");
}

}  // namespace

std::optional<std::string> StandinRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (same_name(n, name)) return v;
  // Tells a missing header from one that is present with an empty value.
  return std::nullopt;
}

// Members are destroyed in reverse order, so the declaration order is part of the design: the
// acceptor goes before ioc, and ioc, which destroys the suspended sessions, before tls.
struct HttpStandin::Impl {
  Scheme scheme;
  std::optional<TempDir> dir;
  std::optional<asio::ssl::context> tls;  // outlives the sessions, which end with ioc
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::string ca_file;
  std::uint16_t port = 0;
  std::thread thread;

  // Guards replies and requests; connections is atomic and needs no lock.
  mutable std::mutex mutex;
  // std::less<> lets reply_for search by string_view without building a string.
  std::map<std::string, StandinReply, std::less<>> replies;
  std::vector<StandinRequest> requests;
  std::atomic<std::size_t> connections{0};

  // Returns a copy, so the lock is released before anything is sent and on() may replace the entry
  // meanwhile.
  StandinReply reply_for(std::string_view target) {
    std::lock_guard lock(mutex);
    auto it = replies.find(target);
    return it == replies.end() ? StandinReply::text(404, "not found") : it->second;
  }

  void record(const http::request<http::string_body>& req) {
    StandinRequest r{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
    for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    std::lock_guard lock(mutex);
    requests.push_back(std::move(r));
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    // Kept across requests because a read may also bring in the start of the next request on the
    // connection.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(stream, buffer, req, kTuple);
      if (ec) co_return;
      // Recorded before the reply is sent, so a test that has received an answer finds its request
      // in requests().
      record(req);
      auto reply = reply_for(req.target());
      if (reply.kind == StandinReply::Kind::Silence) {
        // This wait does not expire by itself. It suspends the coroutine, not the thread, so the
        // connection stays open while other sessions go on.
        asio::steady_timer forever(ioc, asio::steady_timer::time_point::max());
        co_await forever.async_wait(kTuple);
        co_return;
      }
      if (reply.kind == StandinReply::Kind::Raw) {
        co_await asio::async_write(stream, asio::buffer(reply.body), kTuple);
        co_return;
      }
      if (reply.kind == StandinReply::Kind::EndlessBody) {
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
        if (auto [e, w] = co_await asio::async_write(stream, asio::buffer(head), kTuple); e) co_return;
        // The chunk size is written in hex: 10000 is 65536, the same 0x10000 bytes that follow. No
        // zero-size chunk is ever sent, so the loop ends when a write fails.
        std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
        for (;;)
          if (auto [e, w] = co_await asio::async_write(stream, asio::buffer(chunk), kTuple); e) co_return;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      // set replaces a field of the same name, so of two scripted headers with one name the last
      // is sent.
      for (const auto& [name, value] : reply.headers) res.set(name, value);
      res.body() = std::move(reply.body);
      res.keep_alive(req.keep_alive());
      // Sets the length from the body, so it has to follow the assignment of the body.
      res.prepare_payload();
      if (auto [e, w] = co_await http::async_write(stream, res, kTuple); e || !res.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    if (!tls) {
      co_await serve(socket);
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    // A failed handshake, for example when the client rejects the certificate, ends this session
    // alone; the connection has been counted but no request is recorded.
    if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple); ec) co_return;
    co_await serve(stream);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      ++connections;
      // Detached, so a session that is slow or silent does not hold up the next accept.
      asio::co_spawn(ioc, session(std::move(socket)), asio::detached);
    }
  }
};

HttpStandin::HttpStandin(Scheme scheme) : HttpStandin(scheme, {}) {}

HttpStandin::HttpStandin(Scheme scheme, std::string_view certificate_name) : impl_(std::make_unique<Impl>()) {
  auto& s = *impl_;
  s.scheme = scheme;
  if (scheme == Scheme::Https) {
    s.dir.emplace();
    make_certificates(s.dir->path());
    // Has to run before the TLS context loads server.pem and server.key, since it overwrites both.
    // An empty name keeps the ordinary certificate.
    if (!certificate_name.empty()) reissue_server_certificate(s.dir->path(), certificate_name);
    s.ca_file = (s.dir->path() / "ca.pem").string();
    s.tls.emplace(asio::ssl::context::tls_server);
    s.tls->use_certificate_chain_file((s.dir->path() / "server.pem").string());
    s.tls->use_private_key_file((s.dir->path() / "server.key").string(), asio::ssl::context::pem);
  }
  // Port 0 lets the kernel pick a free port, which is read back after binding.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(ep.protocol());
  s.acceptor.bind(ep);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  // Spawned before the thread starts, because run() returns at once when the context has no work.
  // The socket is already listening, so a client may connect as soon as the constructor returns.
  asio::co_spawn(s.ioc, s.accept_loop(), asio::detached);
  s.thread = std::thread([&s] { s.ioc.run(); });
}

HttpStandin::~HttpStandin() {
  // stop() makes run() return without waiting for open sessions, among them the silent ones that
  // would not end; the join then ensures that nothing uses Impl while it is destroyed.
  impl_->ioc.stop();
  impl_->thread.join();
}

void HttpStandin::on(std::string target, StandinReply reply) {
  // May be called while the server runs: a later call for the same target replaces the reply for
  // requests not yet looked up.
  std::lock_guard lock(impl_->mutex);
  impl_->replies.insert_or_assign(std::move(target), std::move(reply));
}

std::uint16_t HttpStandin::port() const { return impl_->port; }

std::string HttpStandin::url(std::string_view target) const {
  return (impl_->scheme == Scheme::Https ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port) +
         std::string(target);
}

const std::string& HttpStandin::ca_file() const { return impl_->ca_file; }

std::vector<StandinRequest> HttpStandin::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t HttpStandin::connections() const { return impl_->connections; }

}  // namespace qelm::test
