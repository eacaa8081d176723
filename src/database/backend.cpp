#include "database/backend.hpp"

#include <utility>

namespace qelm {

QELMError database_error(const ErrorText& prefix, const ErrorText& description) {
  return QELMError::other(prefix + description);
}

PeerText database_text(std::string_view message) { return PeerText(message, kDatabaseTextMax); }

QELMResult<void> QELMDatabase::query_cells(std::string_view sql, QELMDBCellSink& sink) {
  auto r = own_query(sql);
  if (!r) return fail(std::move(r.error()));
  sink.take(QELMDBCells::from_rows(std::move(*r).take_rows()));
  return {};
}

QELMResult<std::vector<std::uint64_t>> QELMDatabase::execute_batch(std::string_view sql,
                                                                   const std::vector<QELMDBParams>& sets) {
  std::vector<std::uint64_t> out;
  out.reserve(sets.size());
  for (const auto& params : sets) {
    auto r = execute_with_params(sql, params);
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
