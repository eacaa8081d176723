#pragma once
// Rows and results: the engine-neutral form of every statement's rows.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/keyed_table.hpp"

namespace qelm {

// A JSON value. Integers that are zero or positive are held unsigned, only
// negative ones signed; floats are always finite. Object keys stay sorted.
using QELMDBValue = nlohmann::json;

// One cell: SQL NULL (empty) or a value; the JSON null is a value.
using QELMDBCell = std::optional<QELMDBValue>;

// A number value in the canonical form above.
QELMDBValue db_integer(std::int64_t v);
// A finite float as a number, a non-finite one as the JSON null.
QELMDBValue db_float(double v);

// Compact JSON text: no white space, shortest round-trip floats ("1.0",
// "1e+16"), UTF-8 written as itself, object entries in key order.
std::string value_text(const QELMDBValue& value);
void append_value_text(std::string& out, const QELMDBValue& value);

struct QELMDBRow {
  std::vector<std::string> columns;  // in result order; names may repeat
  std::vector<QELMDBCell> values;    // one cell per column

  std::size_t size() const { return columns.size(); }
  bool empty() const { return columns.empty(); }
  // Position of the first column whose name equals `name` ignoring ASCII case.
  std::optional<std::size_t> find_column(std::string_view name) const;
  // The cell of that column, or nothing when no column matches.
  const QELMDBCell* get_value(std::string_view name) const;
  // The string of that column's cell; none for NULL and other kinds.
  std::optional<std::string> get_string_value(std::string_view name) const;
  // Column name to cell; a repeated name keeps its last column.
  KeyedMap<QELMDBCell> to_value_map() const;
  // Column name to value_text (none for NULL); a repeated name keeps its last column.
  KeyedMap<std::optional<std::string>> to_text_map() const;
};

struct QELMDBResult {
  std::shared_ptr<const std::vector<QELMDBRow>> rows = std::make_shared<std::vector<QELMDBRow>>();
  std::uint64_t row_count = 0;
  std::uint64_t affected_rows = 0;
  std::optional<std::int64_t> last_insert_id;

  // The result of a query: the rows, both counts their number, no insert id.
  static QELMDBResult from_rows(std::vector<QELMDBRow> rows);
  bool is_empty() const { return row_count == 0; }
  // The rows, taken over when this result is their only holder, else copied.
  std::vector<QELMDBRow> take_rows() &&;
};

// Rows of one statement as plain cells, for a reader that makes its own
// objects of them (the Python glue): no JSON value for a number or a text,
// and the column names once for all the rows.
struct QELMDBCells {
  enum class Kind : std::uint8_t {
    Null,     // SQL NULL, or a float that is not finite (the JSON null)
    Integer,  // `integer`
    Float,    // `real`, finite
    Text,     // `data` from `offset`, `size` bytes, valid UTF-8
    Bytes,    // the same span, read as byte values
    Value,    // `values[offset]`: a value only the JSON form holds
  };
  struct Cell {
    Kind kind = Kind::Null;
    std::size_t size = 0;
    union {
      std::int64_t integer;
      double real;
      std::size_t offset = 0;
    };
  };

  std::vector<std::string> columns;  // in result order; names may repeat
  std::vector<Cell> cells;           // row after row, one cell per column
  std::string data;                  // the bytes of every text and byte cell
  std::vector<QELMDBValue> values;   // the Value cells' values
  std::size_t row_count = 0;

  // The rows of a result, which all carry the first row's columns.
  static QELMDBCells from_rows(std::vector<QELMDBRow> rows);
  const Cell* row(std::size_t i) const { return cells.data() + i * columns.size(); }
  std::string_view span(const Cell& c) const { return std::string_view(data).substr(c.offset, c.size); }
  // Drops the rows, keeps the columns and the room.
  void clear_rows() {
    cells.clear();
    data.clear();
    values.clear();
    row_count = 0;
  }
};

// Takes the rows of a query batch by batch, while the statement steps.
class QELMDBCellSink {
 public:
  virtual ~QELMDBCellSink() = default;
  // The next rows, in order; every batch carries the same columns. False
  // ends the query early (the sink keeps its reason).
  virtual bool take(const QELMDBCells& batch) = 0;
};

// ASCII case-insensitive equality of two names of the same byte length.
bool column_name_matches(std::string_view column, std::string_view name);

}  // namespace qelm
