/*
 * Holds the engine-independent parts of the database layer: error texts, and the default cell
 * query and batches built on the virtual operations each backend supplies. A batch calls the
 * single-statement operation once per parameter list, so a backend gets batching without code of
 * its own.
 */
#include "database/backend.hpp"

#include <utility>

#include "net/tls_error.hpp"

namespace qelm {

QELMError database_error(const ErrorText& prefix, const ErrorText& description) {
  return QELMError::other(prefix + description);
}

PeerText database_text(std::string_view message) { return PeerText(message, kDatabaseTextMax); }

ErrorText with_trust_hint(ErrorText text, const QELMDatabaseConfig& c) {
  // Other modes return the text untouched.
  if (c.ssl_mode != SslMode::Require) return text;
  // The drivers' words for roots they could not read: libpq's, OpenSSL's.
  const auto has = [&](std::string_view s) { return text.view().find(s) != std::string_view::npos; };
  // Unreadable roots are matched first and name the CA file; other texts go to the general TLS
  // classifier.
  if (has("root certificate file") || has("no certificate or crl found"))
    return text + "; " + tls_roots_unreadable_text(default_ca_file());
  if (const auto fault = tls_fault_of_text(text.view()); fault && *fault != TlsFault::NotTls)
    return text + "; " + tls_fault_hint(*fault, c.host, "");
  return text;
}

QELMResult<void> QELMDatabase::query_cells(std::string_view sql, QELMDBCellSink& sink) {
  auto r = own_query(sql);
  if (!r) return fail(std::move(r.error()));
  // Reached only on success, so a failed query hands the sink nothing.
  sink.take(QELMDBCells::from_rows(std::move(*r).take_rows()));
  return {};
}

QELMResult<std::vector<std::uint64_t>> QELMDatabase::execute_batch(std::string_view sql,
                                                                   const std::vector<QELMDBParams>& sets) {
  std::vector<std::uint64_t> out;
  out.reserve(sets.size());
  for (const auto& params : sets) {
    auto r = execute_with_params(sql, params);
    // Returning here drops the counts gathered so far and leaves the remaining sets unrun. An
    // empty list of sets runs nothing and yields an empty vector.
    if (!r) return fail(std::move(r.error()));
    out.push_back(*r);
  }
  return out;
}

QELMResult<std::vector<QELMDBResult>> QELMDatabase::query_batch(std::string_view sql,
                                                                const std::vector<QELMDBParams>& sets) {
  std::vector<QELMDBResult> out;
  out.reserve(sets.size());
  for (const auto& params : sets) {
    auto r = query_with_params(sql, params);
    if (!r) return fail(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace qelm
