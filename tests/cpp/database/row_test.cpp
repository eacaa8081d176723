/*
 * Pins down how a database value becomes text, how a row finds its columns, and how a result
 * counts and shares its rows. Values are built by hand, so no database is opened. The row tests
 * share one sample row whose repeated and near-equal names make lookup and map building give
 * different answers for the same column.
 */
#include "database/row.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qelm {
namespace {

TEST(ValueText, GoldenTable) {
  // Whole doubles keep ".0", so 1.0 stays distinct from the integer 1. Small numbers turn to
  // exponent form between 0.00001 and 1e-6, and object keys come out in byte order, "Z" before
  // "é".
  const std::pair<QELMDBValue, const char*> cases[] = {
      {QELMDBValue(nullptr), "null"},
      {QELMDBValue(true), "true"},
      {QELMDBValue(false), "false"},
      {db_integer(42), "42"},
      {db_integer(-7), "-7"},
      {QELMDBValue(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {db_integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {QELMDBValue(1.0), "1.0"},
      {QELMDBValue(1200.0), "1200.0"},
      {QELMDBValue(0.0), "0.0"},
      {QELMDBValue(-0.0), "-0.0"},
      {QELMDBValue(1.5), "1.5"},
      {QELMDBValue(1e16), "1e+16"},
      {QELMDBValue(1e21), "1e+21"},
      {QELMDBValue(1.2345678901234568e+20), "1.2345678901234568e+20"},
      {QELMDBValue(0.00001), "0.00001"},
      {QELMDBValue(0.000001), "1e-6"},
      {QELMDBValue(1.5e-6), "1.5e-6"},
      {QELMDBValue(1.5e-7), "1.5e-7"},
      {QELMDBValue(0.1), "0.1"},
      {QELMDBValue("abc"), "\"abc\""},
      {QELMDBValue("q\"b\\s/"), "\"q\\\"b\\\\s/\""},
      {QELMDBValue("\b\f\n\r\t"), "\"\\b\\f\\n\\r\\t\""},
      {QELMDBValue(std::string("\x01\x1f", 2)), "\"\\u0001\\u001f\""},
      {QELMDBValue("É€😀"), "\"É€😀\""},
      {QELMDBValue::parse(R"([1,null,"a",[true]])"), "[1,null,\"a\",[true]]"},
      {QELMDBValue::parse(R"({"b":null,"a":{"é":1,"Z":2}})"), "{\"a\":{\"Z\":2,\"é\":1},\"b\":null}"},
      {QELMDBValue::array(), "[]"},
      {QELMDBValue::object(), "{}"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(value_text(value), text);
}

TEST(ValueText, CanonicalNumberForms) {
  EXPECT_TRUE(db_integer(0).is_number_unsigned());
  EXPECT_TRUE(db_integer(5).is_number_unsigned());
  // is_number_integer() is true for unsigned numbers too, so the second check is what shows that
  // -5 is stored as signed.
  EXPECT_TRUE(db_integer(-5).is_number_integer() && !db_integer(-5).is_number_unsigned());
  // JSON has no infinity or NaN, so both become null.
  EXPECT_TRUE(db_float(INFINITY).is_null());
  EXPECT_TRUE(db_float(NAN).is_null());
  EXPECT_TRUE(db_float(2.5).is_number_float());
}

QELMDBRow sample_row() {
  QELMDBRow r;
  r.columns = {"id", "ID", "x", "x", "É", "s", "n", "j"};
  // Cells pair with columns by position: "n" gets an empty cell (SQL NULL), "j" a present cell
  // holding JSON null.
  r.values = {db_integer(1),        db_integer(2),      db_integer(1), db_integer(2),
              QELMDBValue("acute"), QELMDBValue("abc"), std::nullopt,  QELMDBValue(nullptr)};
  return r;
}

TEST(Row, LookupIgnoresAsciiCaseOnly) {
  const QELMDBRow r = sample_row();
  // "Id" fits both column 0 and column 1; the first match wins.
  EXPECT_EQ(r.find_column("Id"), 0u);
  EXPECT_EQ(r.find_column("X"), 2u);
  EXPECT_FALSE(r.find_column("é"));  // É is not folded
  EXPECT_EQ(r.find_column("É"), 4u);
  EXPECT_FALSE(r.find_column("i"));
  EXPECT_EQ(r.get_string_value("S"), "abc");
  EXPECT_EQ(r.get_string_value("id"), std::nullopt);  // a number
  EXPECT_EQ(r.get_string_value("n"), std::nullopt);   // NULL
  EXPECT_EQ(r.get_string_value("j"), std::nullopt);   // JSON null
  EXPECT_EQ(r.get_string_value("missing"), std::nullopt);
  EXPECT_EQ(r.get_value("missing"), nullptr);
  // A missing column gives a null pointer, a NULL cell a pointer to an empty optional, so callers
  // must check both.
  ASSERT_NE(r.get_value("N"), nullptr);
  EXPECT_FALSE(r.get_value("N")->has_value());
}

TEST(Row, MapsKeepTheLastOfARepeatedNameAndTellNullFromJsonNull) {
  const QELMDBRow r = sample_row();
  auto values = r.to_value_map();
  // Eight columns give seven entries: the two "x" merge, while "id" and "ID" stay apart because
  // map keys are case-sensitive.
  EXPECT_EQ(values.size(), 7u);
  // The later "x" wins here, whereas find_column returns the earlier one.
  EXPECT_EQ(*values.at("x"), db_integer(2));
  EXPECT_FALSE(values.at("n").has_value());
  EXPECT_TRUE(values.at("j")->is_null());
  auto texts = r.to_text_map();
  EXPECT_EQ(texts.at("x"), "2");
  EXPECT_EQ(texts.at("s"), "\"abc\"");
  EXPECT_EQ(texts.at("n"), std::nullopt);
  EXPECT_EQ(texts.at("j"), "null");
  EXPECT_EQ(texts.at("id"), "1");
  EXPECT_EQ(texts.at("ID"), "2");
}

TEST(Result, FromRowsCountsRowsAndSharesThem) {
  auto r = QELMDBResult::from_rows({sample_row(), QELMDBRow{}});
  EXPECT_EQ(r.row_count, 2u);
  EXPECT_EQ(r.affected_rows, 2u);
  EXPECT_FALSE(r.last_insert_id);
  QELMDBResult copy = r;
  // Copying a result copies the pointer, not the rows.
  EXPECT_EQ(copy.rows.get(), r.rows.get());
  EXPECT_TRUE(QELMDBResult{}.is_empty());
  // A default result still points to an empty row list, so rows can be dereferenced without a null
  // check.
  EXPECT_TRUE(QELMDBResult{}.rows->empty());
}

}  // namespace
}  // namespace qelm
