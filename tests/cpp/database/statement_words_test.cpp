/*
 * Checks how SQL statements are classified from their text alone: the words a statement opens
 * with, whether it rolls back to a savepoint, and whether a SET in it names a session_track_
 * setting. The checks are tables of statements with expected answers, run in loops that print the
 * statement on a failure. The rows lean on text that is easy to misread: comments that hide or
 * hold code, quotes that open a string or a name, and bytes whose meaning depends on dialect,
 * server version or character set. One wrong skip makes a word or setting appear or vanish.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/server_values.hpp"

namespace qelm {
namespace {

using Words = std::vector<std::string>;

// leading_words upper-cases what it returns and stops at the first thing that is neither a word, a
// blank nor a comment. So "select 1" gives SELECT alone, and a statement that opens with a quote
// or a parenthesis gives an empty list.
TEST(StatementWords, CommentsAndBlanksAreSkippedByEachDialect) {
  struct Case {
    std::string sql;
    Words postgres, mariadb;
  };
  const Case cases[] = {
      {" \t\n\r\f\vselect 1", {"SELECT"}, {"SELECT"}},
      {"/* a */ -- b\n rollback to s1", {"ROLLBACK", "TO", "S1"}, {"ROLLBACK", "TO", "S1"}},
      {"/* a /* b */ COMMIT */ ROLLBACK", {"ROLLBACK"}, {"COMMIT"}},  // nested on PostgreSQL only
      {"/*! x */ ROLLBACK", {"ROLLBACK"}, {}},                        // MariaDB runs the comment's text
      {"/*M!100000 COMMIT */", {}, {}},
      {"# c\nCOMMIT", {}, {"COMMIT"}},
      {"-- all of it", {}, {}},
      {"-- c\r/*\nTO s */ COMMIT", {"COMMIT"}, {"TO", "S"}},  // PostgreSQL ends the line at CR too
      {"# c\rCOMMIT\nROLLBACK", {}, {"ROLLBACK"}},
      {"/* not closed COMMIT", {}, {}},
      {"`commit`", {}, {}},
      {"\"commit\"", {}, {}},
      {"(SELECT 1)", {}, {}},
      {"", {}, {}},
      {"END$x WORK_2 AND", {"END$X", "WORK_2", "AND"}, {"END$X", "WORK_2", "AND"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(leading_words(c.sql, 3, SqlDialect::Postgres), c.postgres) << c.sql;
    EXPECT_EQ(leading_words(c.sql, 3, SqlDialect::MariaDB), c.mariadb) << c.sql;
  }
  // The second argument caps the list: C and D are words as well, but are left out.
  EXPECT_EQ(leading_words("a b c d", 2, SqlDialect::Postgres), (Words{"A", "B"}));
}

// A plain ROLLBACK ends the transaction while ROLLBACK TO leaves it open, so taking one for the
// other would misjudge the session's state. TO counts directly after ROLLBACK or after an optional
// WORK or TRANSACTION, with comments skipped in between; a TO inside a comment does not count.
TEST(StatementWords, OnlyARollbackToASavepointIsOne) {
  const std::pair<const char*, bool> cases[] = {
      {"ROLLBACK TO s", true},
      {"rollback work to savepoint s", true},
      {"ROLLBACK TRANSACTION /* x */ TO s", true},
      {"ROLLBACK", false},
      {"ROLLBACK AND CHAIN", false},
      {"ROLLBACK WORK AND CHAIN", false},
      {"ABORT", false},
      {"COMMIT", false},
      {"ROLLBACK -- TO s\n AND CHAIN", false},
      {"ROLLBACK -- c\n/* TO s */ AND CHAIN", false},
      {"ROLLBACK PREPARED 'x'", false},
      {"ROLLBACK WORK", false},
  };
  for (auto [sql, to] : cases) {
    EXPECT_EQ(rolls_back_to_savepoint(sql, SqlDialect::Postgres), to) << sql;
    EXPECT_EQ(rolls_back_to_savepoint(sql, SqlDialect::MariaDB), to) << sql;
  }
}

// Only a SET naming a session_track_ setting, as the server reads it.
TEST(StatementWords, OnlyASetNamingATrackingSettingIsOne) {
  // The function is given no SQL mode, so a row is true as soon as the reading under one mode sets
  // the variable. Take 'x\' before the setting: with backslash escapes the string runs on and
  // swallows the name; without them it ends at the second quote and the name stands outside. Rows
  // are false where the name stays in a string, a comment, a user variable or another kind of
  // statement.
  const std::pair<const char*, bool> cases[] = {
      {"SET session_track_transaction_info = OFF", true},
      {"set SESSION_TRACK_system_variables = ''", true},
      {"SET @@session.session_track_transaction_info = 'STATE'", true},
      {"SET LOCAL session_track_schema = 0", true},
      {"SET @a = 1, @@session_track_state_change = 1", true},
      {"SET time_zone = '+00:00', session_track_transaction_info = OFF", true},
      {"SET `session_track_transaction_info` = OFF", true},
      {"SET \"session_track_transaction_info\" = OFF", true},  // a name under ANSI_QUOTES
      // Single-quoted after a scope's dot: a name too.
      {"SET @@session.'session_track_transaction_info' = OFF", true},
      {"SET @a = 1, @@LOCAL . /* c */ 'Session_Track_Schema' = OFF", true},
      {"SET @@session.-- c\n'session_track_schema' = OFF", true},
      {"BEGIN NOT ATOMIC SET @@session.'session_track_schema' = OFF; END", true},
      {"SET @a = 'x' '.', @b = 'session_track_schema'", false},
      {"SET @a = 1.'session_track_schema'", false},
      {"SET STATEMENT session_track_system_variables = '' FOR COMMIT", true},
      {"/*!SET session_track_transaction_info = OFF*/", true},
      {"/*!*/SET session_track_transaction_info = OFF", true},
      {"/*M!100000 SET*/ session_track_transaction_info = OFF", true},
      {"SET /*!40101 session_track_transaction_info = OFF */", true},
      {"-- c\nSET # c\n/* c */ session_track_transaction_info = OFF", true},
      {"SET @a = 1--1, session_track_transaction_info = OFF", true},             // -- without a blank: no comment
      {"SET @a = 'x\\', session_track_transaction_info = OFF, @b = 'y'", true},  // NO_BACKSLASH_ESCAPES
      // ANSI_QUOTES: a double-quoted name, which no backslash escapes in.
      {"SET @a = (SELECT 1 AS \"x\\\"), @b = 'it\\'s', session_track_transaction_info = OFF, @c = 'x'", true},
      {"INSERT INTO orders_session_track_events VALUES (1)", false},
      {"SELECT * FROM session_track_events", false},
      {"SELECT 'session_track_transaction_info'", false},
      {"SELECT @@session_track_transaction_info", false},
      {"UPDATE t SET session_track_x = 1", false},
      {"SET @session_track_x = 1", false},
      {"SET @`session_track_x` = 1", false},
      {"SET @a = 'session_track_transaction_info'", false},
      {"SET @a = 'it''s session_track_x'", false},
      {"SET orders_session_track_events = 1", false},
      {"SET time_zone = '+00:00' -- session_track_transaction_info\n", false},
      {"SET time_zone = '+00:00' /* session_track_transaction_info */", false},
      {"SET time_zone = '+00:00' # session_track_transaction_info", false},
      {"/* SET session_track_transaction_info = OFF */ SELECT 1", false},
      // A compound statement's SET, and its other statements.
      {"BEGIN NOT ATOMIC SET session_track_schema = OFF; END", true},
      {"if 1 then select 1; else set @a = 1, session_track_schema = OFF; end if", true},
      {"CASE WHEN 1 THEN SET `session_track_schema` = OFF; END CASE", true},
      {"WHILE 1 DO SET @@session.session_track_schema = OFF; END WHILE", true},
      {"REPEAT SET STATEMENT session_track_schema = OFF FOR SELECT 1; UNTIL 1 END REPEAT", true},
      {"LOOP SET session_track_schema = OFF; END LOOP", true},
      {"FOR i IN 1..2 DO SET session_track_schema = OFF; END FOR", true},
      {"BEGIN NOT ATOMIC SELECT @@session_track_schema; END", false},
      {"BEGIN NOT ATOMIC SET @a = 1; SELECT session_track_schema FROM t; END", false},
      {"BEGIN NOT ATOMIC SET @a = 'session_track_schema'; SELECT `session_track_x` FROM t; END", false},
      {"IF @@session_track_schema THEN SELECT 1; END IF", false},
      {"BEGIN", false},
      {"SETX session_track_transaction_info", false},
      {"", false},
  };
  for (auto [sql, names] : cases) EXPECT_EQ(sets_session_tracking(sql, 101119, "utf8mb4"), names) << sql;
}

// An executable comment runs by the server's version: one that does not run
// is skipped whole (one comment inside it), so that a quote in it starts no
// string; outside one, "*/" is two symbols and what follows may be a comment.
TEST(StatementWords, ExecutableCommentsRunByTheServersVersion) {
  struct Case {
    const char* sql;
    unsigned long version;
    bool names;
  };
  const Case cases[] = {
      {"SET @a = 1 /*!99999 ' */, session_track_system_variables = ''", 101119, true},  // MySQL 5.7 on: skipped
      {"SET @a = 1 /*!101120 ' */, session_track_system_variables = ''", 101119, true},
      {"SET @a = 1 /*!101120 ' */, session_track_system_variables = ''", 101120, false},  // runs: a string
      {"SET @a = 1 /*!99999 /* ' */ ' */, session_track_system_variables = ''", 101119, true},
      {"SET @a = 1 /*M!999999 /* ' */ ' */, session_track_system_variables = ''", 101119, true},
      {"SET @a = 1 /*!101120 , session_track_system_variables = '' */", 101119, false},
      {"SET @a = 1 /*!50700 , session_track_system_variables = '' */", 101119, false},
      {"SET @a = 1 /*!50699 , session_track_system_variables = '' */", 101119, true},
      {"SET @a = 1 /*M!99999 , session_track_system_variables = '' */", 101119, true},
      {"SET @a = 1 /*!101119 , session_track_system_variables = '' */", 101119, true},
      {"SET @a = 2*/*'*/3, session_track_system_variables = '', @b = 'x'", 101119, true},
      {"SET @a = 1 /*! , @b = 2 */*/*'*/3, session_track_system_variables = '', @c = 'x'", 101119, true},
  };
  for (const Case& c : cases) EXPECT_EQ(sets_session_tracking(c.sql, c.version, "utf8mb4"), c.names) << c.sql;
}

// The text read in the client's character set: a double-byte character
// whose second byte is a backslash or a backtick escapes and quotes nothing
// (where the set's second bytes may be ASCII and the first is its lead);
// DEL after "--" starts a comment in all, and some bytes above ASCII are
// blanks or start one in single-byte sets.
TEST(StatementWords, ReadInTheClientsCharacterSet) {
  // This prefix leaves the character set as the one thing that decides. Read without backslash
  // escapes, the string opened before the backslash ends at the quote after "@a = ", and the
  // setting's name then falls into the next string, so that reading cannot make a row true.
  const std::string after_escape = "SET @b = '\\'', @a = '";
  const std::string names = "', session_track_system_variables = '', @c = 'x'";
  // If 95 5c is one character, the quote after it closes the string and the setting stands
  // outside. If 5c is a backslash of its own, it escapes that quote and the name stays in the
  // string. 95 is no lead byte in big5, and a4 is none in sjis, so each text fails in the other's
  // set.
  const std::string sjis = after_escape + "\x95\x5c" + names, big5 = after_escape + "\xa4\x5c" + names;
  // Taken as a plain backtick, the byte 60 closes the name early, and the next backtick opens
  // another name that runs over the setting.
  const std::string tick = "SET @a = 1, @`\x95\x60` = 2, session_track_system_variables = ''";
  const std::string del = "SET @a = 1 --\x7f '\n, session_track_system_variables = ''";
  // Where the byte after "--" does not start a comment, the two dashes are minus signs and the
  // quote opens a string that hides the setting.
  const std::string nbsp_comment = "SET @a = 1 --\xa0 '\n, session_track_system_variables = ''";
  const std::string nbsp = "SET @a = 1,\xa0session_track_system_variables = ''";
  // As a blank, ff parts SET from the name; as a letter it joins both into one word, and no SET is
  // left.
  const std::string ff = "SET\xffsession_track_system_variables = ''";
  const std::string hebrew = "SET @a = 1 --\xfd '\n, session_track_system_variables = ''";
  struct Case {
    std::string sql;
    const char* charset;
    bool names;
  };
  const Case cases[] = {
      {sjis, "sjis", true},
      {sjis, "cp932", true},
      {sjis, "gbk", true},
      {sjis, "big5", false},
      {sjis, "utf8mb4", false},
      {sjis, "ujis", false},
      {big5, "big5", true},
      {big5, "gbk", true},
      {big5, "sjis", false},
      {tick, "sjis", true},
      {tick, "utf8mb4", false},
      {tick, "latin1", false},
      {del, "utf8mb4", true},
      {del, "latin1", true},
      {nbsp_comment, "latin1", true},
      {nbsp_comment, "utf8mb4", false},
      {nbsp, "latin1", true},
      {nbsp, "latin7", true},
      {nbsp, "cp852", false},
      {ff, "cp866", true},
      {ff, "latin1", false},
      {hebrew, "hebrew", true},
      {hebrew, "greek", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sets_session_tracking(c.sql, 101119, c.charset), c.names) << c.charset << " " << c.sql;
}

}  // namespace
}  // namespace qelm
