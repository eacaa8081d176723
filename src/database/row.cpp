/*
 * Turns query results into forms callers can use: canonical JSON numbers, compact JSON text,
 * lookups by column name, maps, and a flat cell array. A row pairs column names and cells by
 * index, and the lookups build on one another, from name comparison to position to cell to string.
 * The text writer recurses through nested values and also feeds the text map. Results hold their
 * rows through a shared pointer, so handing rows out has to respect other holders.
 */
#include "database/row.hpp"

#include <cmath>

#include "core/keyed_table.hpp"
#include "core/number_text.hpp"
#include "core/utf8.hpp"

namespace qelm {

QELMDBValue db_integer(std::int64_t v) {
  // The sign picks the JSON number type: 5 is stored unsigned, -5 signed, so equal integers share
  // one representation.
  if (v >= 0) return QELMDBValue(static_cast<std::uint64_t>(v));
  return QELMDBValue(v);
}

QELMDBValue db_float(double v) {
  if (!std::isfinite(v)) return QELMDBValue(nullptr);
  return QELMDBValue(v);
}

void append_value_text(std::string& out, const QELMDBValue& value) {
  using T = QELMDBValue::value_t;
  switch (value.type()) {
    case T::null:
    case T::binary:  // never built: no engine produces it
    case T::discarded:
      out += "null";
      return;
    case T::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case T::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case T::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case T::number_float:
      out += format_f64_json(value.get<double>());
      return;
    case T::string:
      append_json_string(out, value.get_ref<const std::string&>(), InvalidUtf8::Replace);
      return;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : value) {
        if (!first) out += ',';
        first = false;
        append_value_text(out, e);
      }
      out += ']';
      return;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, k, InvalidUtf8::Replace);
        out += ':';
        append_value_text(out, v);
      }
      out += '}';
      return;
    }
  }
}

std::string value_text(const QELMDBValue& value) {
  std::string out;
  append_value_text(out, value);
  return out;
}

bool column_name_matches(std::string_view column, std::string_view name) {
  if (column.size() != name.size()) return false;
  for (std::size_t i = 0; i < column.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(column[i]);
    unsigned char b = static_cast<unsigned char>(name[i]);
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::optional<std::size_t> QELMDBRow::find_column(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (column_name_matches(columns[i], name)) return i;
  return std::nullopt;
}

const QELMDBCell* QELMDBRow::get_value(std::string_view name) const {
  auto i = find_column(name);
  // The first matching name decides: when its cell is missing because the row is short, a later
  // column of the same name is not tried.
  if (!i || *i >= values.size()) return nullptr;
  return &values[*i];
}

std::optional<std::string> QELMDBRow::get_string_value(std::string_view name) const {
  const QELMDBCell* cell = get_value(name);
  // Three cases end here: no such column, SQL NULL, and a value of another type, which is not
  // converted to text.
  if (!cell || !*cell || !(*cell)->is_string()) return std::nullopt;
  return (*cell)->get<std::string>();
}

KeyedMap<QELMDBCell> QELMDBRow::to_value_map() const {
  KeyedMap<QELMDBCell> map;
  for (std::size_t i = 0; i < columns.size() && i < values.size(); ++i) map[columns[i]] = values[i];
  return map;
}

KeyedMap<std::optional<std::string>> QELMDBRow::to_text_map() const {
  KeyedMap<std::optional<std::string>> map;
  // SQL NULL stays empty while a JSON null becomes the text null, and strings keep their JSON
  // quotes.
  for (std::size_t i = 0; i < columns.size() && i < values.size(); ++i)
    map[columns[i]] = values[i] ? std::optional<std::string>(value_text(*values[i])) : std::nullopt;
  return map;
}

QELMDBResult QELMDBResult::from_rows(std::vector<QELMDBRow> rows) {
  QELMDBResult r;
  r.row_count = rows.size();
  r.affected_rows = rows.size();
  r.rows = std::make_shared<std::vector<QELMDBRow>>(std::move(rows));  // not const: take_rows may move them
  return r;
}

std::vector<QELMDBRow> QELMDBResult::take_rows() && {
  // Moving the pointer out first means this result no longer counts as a holder, so a count of 1
  // proves nobody else sees the vector. The member then gets a new empty vector and is never left
  // null; the counts keep their old values.
  auto held = std::move(rows);
  rows = std::make_shared<std::vector<QELMDBRow>>();
  if (held.use_count() == 1) return std::move(const_cast<std::vector<QELMDBRow>&>(*held));
  return *held;
}

QELMDBCells QELMDBCells::from_rows(std::vector<QELMDBRow> rows) {
  QELMDBCells out;
  out.row_count = rows.size();
  if (rows.empty()) return out;
  out.columns = rows.front().columns;
  out.cells.reserve(rows.size() * out.columns.size());
  for (QELMDBRow& r : rows) {
    // Pads a short row with NULL cells and cuts a long one, so row i starts at cell i *
    // columns.size(): with 3 columns, row 2 starts at cell 6.
    r.values.resize(out.columns.size());
    for (QELMDBCell& cell : r.values) {
      Cell& c = out.cells.emplace_back();
      if (!cell) continue;
      c.kind = Kind::Value;
      // The index is read before the push, so it names the slot about to be filled. NULL cells
      // take no slot: cells 7, NULL, 9 get offsets 0, none, 1.
      c.offset = out.values.size();
      out.values.push_back(std::move(*cell));
    }
  }
  return out;
}

}  // namespace qelm
