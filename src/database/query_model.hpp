#pragma once
// The names of a query and schema model: three enumerations and ten classes
// that hold nothing.

#include <cstdint>

namespace qelm {

enum class LogicalOperator : std::uint8_t { And, Or, Not };
enum class ComparisonOperator : std::uint8_t {
  Equal,
  NotEqual,
  GreaterThan,
  GreaterThanOrEqual,
  LessThan,
  LessThanOrEqual,
  Like,
  ILike,
  In,
  NotIn,
  IsNull,
  IsNotNull,
  Between,
};
enum class JoinType : std::uint8_t { Inner, Left, Right, Full };

struct QueryBuilder {};
struct Criteria {};
struct Pagination {};
struct SortOrder {};
struct JoinClause {};
struct TableDefinition {};
struct ColumnDefinition {};
struct IndexDefinition {};
struct ForeignKeyDefinition {};
struct QELMDatabaseMigration {};

}  // namespace qelm
