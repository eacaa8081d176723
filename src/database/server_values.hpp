#pragma once
// Pieces shared by the server backends (PostgreSQL, MySQL).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "database/row.hpp"

namespace qelm {

// An array of byte numbers.
QELMDBValue db_byte_array(const unsigned char* bytes, std::size_t n);

// JSON text as its value when every number in it is held exactly (integers
// within 64 bits, decimals of at most 15 significant digits), else the text
// itself as a string; a text that is no JSON stays a string too.
QELMDBValue db_json_or_text(std::string_view text);

// `stem` followed by 16 random hex digits: a name of the library's own on
// the server that no caller's takes.
std::string random_name(std::string_view stem);

enum class SqlDialect { Postgres, MariaDB };

// The first `count` words of one statement, upper-cased, past blanks and
// comments (`--` to the line's end, which is LF or CR on PostgreSQL and LF
// on MariaDB; `/* */`, nested on PostgreSQL; `#` to the line's end on
// MariaDB); fewer when anything else comes first: a
// quote, a symbol, the end, or a MariaDB executable comment (`/*!`,
// `/*M!`), whose text runs.
std::vector<std::string> leading_words(std::string_view sql, std::size_t count, SqlDialect dialect);

// ROLLBACK [WORK | TRANSACTION] TO ...: the rollback that stays in the
// transaction.
bool rolls_back_to_savepoint(std::string_view sql, SqlDialect dialect);

// Whether a MariaDB statement is a SET (SET STATEMENT ... FOR too) that
// names a session_track_ setting, or a compound statement (BEGIN, IF, CASE,
// WHILE, REPEAT, LOOP, FOR) holding such a SET, as the server reads the text: past
// comments, with the text of an executable comment that runs on a server
// of that version (mysql_get_server_version's number) read, not inside a
// string or a user variable's name; the setting's name bare, quoted (in
// single quotes too behind @@ and a scope's dot) or behind @@ and a scope,
// the text's characters those of the client's
// character set (its MariaDB name). Read with and without backslash escapes
// in strings, and in double-quoted text or not (the sql_mode decides:
// NO_BACKSLASH_ESCAPES, ANSI_QUOTES): any reading that names one counts.
bool sets_session_tracking(std::string_view sql, unsigned long server_version, std::string_view charset);

}  // namespace qelm
