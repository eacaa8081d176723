/*
 * Turns TLS failures into error texts that tell the user what to change. A failure is classified
 * either from an OpenSSL verify result or from the wording of a library's message, and the
 * resulting TlsFault selects the hint that tls_fault_text prefixes. Failures outside those classes
 * can be described from OpenSSL's own error queue, which belongs to the calling thread and is
 * emptied around use so that stale entries are not reported. The CA file check shares its wording
 * for an unreadable file with tls_roots_unreadable_text.
 */
#include "net/tls_error.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/peer_text.hpp"
#include "core/standard_descriptors.hpp"

namespace qelm {

ErrorText openssl_error_text(ErrorText fallback) {
  // Takes the oldest queued error; the clear that follows drops the rest, so a later call cannot
  // report them. An empty queue gives 0 and the fallback.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return PeerText(buf);
}

std::string default_ca_file() {
  // A variable set to an empty string counts as unset.
  if (const char* f = std::getenv(X509_get_default_cert_file_env()); f && *f) return f;
  return X509_get_default_cert_file();
}

namespace {
constexpr std::size_t kNameMax = 1024;
}

std::expected<void, ErrorText> check_ca_file(std::string_view ca_file) {
  const std::string path(ca_file);
  // c_str() would end at an embedded NUL and open a different file, so such a path is never
  // opened. O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  const int fd = path.find('\0') == std::string::npos
                     ? opened_above_standard([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); })
                     : -1;
  // Out of descriptors, the file is not at fault.
  if (fd < 0 && (errno == EMFILE || errno == ENFILE)) return std::unexpected(ErrorText::system_message(errno));
  struct stat st {};
  // Asks the open descriptor, not the path, so the answer is about the file that was opened. A
  // directory can be opened for reading but fails here; the contents are not parsed.
  const bool regular = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (fd >= 0) ::close(fd);
  if (!regular) return std::unexpected(tls_roots_unreadable_text(ca_file));
  return {};
}

TlsErrorsCleared::TlsErrorsCleared() { ERR_clear_error(); }
TlsErrorsCleared::~TlsErrorsCleared() { ERR_clear_error(); }

ErrorText tls_fault_text(TlsFault fault, std::string_view host, const ErrorText& plain_scheme,
                         std::string_view ca_file) {
  return "TLS handshake failed: " + tls_fault_hint(fault, host, plain_scheme, ca_file);
}

ErrorText tls_fault_hint(TlsFault fault, std::string_view host, const ErrorText& plain_scheme,
                         std::string_view ca_file) {
  switch (fault) {
    case TlsFault::Untrusted:
      if (ca_file.empty())
        return "the peer's certificate is not trusted (set " + PeerText(X509_get_default_cert_file_env()) +
               " to a PEM file holding the CA that issued it)";
      return "the peer's certificate is not trusted (the PEM file " + PeerText(ca_file, kNameMax) +
             " holds no CA that issued it)";
    case TlsFault::WrongHost:
      return "the peer's certificate is not for " + PeerText(host, kNameMax) +
             " (connect by a host name the certificate holds)";
    // Leaves the switch for the plain-text hint below it.
    case TlsFault::NotTls:
      break;
  }
  return "the peer does not speak TLS (a plain-text endpoint takes " + plain_scheme + ")";
}

ErrorText tls_roots_unreadable_text(std::string_view ca_file) {
  return "cannot read the trusted certificates in " + PeerText(ca_file, kNameMax) + " (set " +
         PeerText(X509_get_default_cert_file_env()) + " to a readable PEM file)";
}

// Results outside both groups, such as an expired certificate or X509_V_OK, give nullopt.
std::optional<TlsFault> tls_fault_of_verify(long verify_result) {
  switch (verify_result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return TlsFault::Untrusted;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return TlsFault::WrongHost;
    default:
      return std::nullopt;
  }
}

// Case-sensitive substring search, first matching group wins: a text with both "certificate verify
// failed" and a host name phrase is Untrusted.
std::optional<TlsFault> tls_fault_of_text(std::string_view library_text) {
  const auto has = [&](std::string_view s) { return library_text.find(s) != std::string_view::npos; };
  if (has("certificate verify failed") || has("unable to get local issuer certificate") ||
      has("self-signed certificate") || has("self signed certificate"))
    return TlsFault::Untrusted;
  if (has("is not in peer certificate") || has("does not match target host name") || has("does not match host name") ||
      has("no alternative certificate subject name matches") || has("certificate subject name '") ||
      has("illegal cert name field") || has("unable to obtain common name") ||
      has("Validation of SSL server certificate failed"))
    return TlsFault::WrongHost;
  if (has("wrong version number")) return TlsFault::NotTls;
  return std::nullopt;
}

}  // namespace qelm
