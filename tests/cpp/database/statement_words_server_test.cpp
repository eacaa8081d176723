// The SET lexer against the MariaDB server as the second reader: statements
// made of a SET's parts with quotes, comments, executable comments and
// character-set bytes put among them, run under each sql_mode reading and
// client character set; the server's session_track_ settings read back
// after each tell whether the server took one for set.

#include <gtest/gtest.h>
#include <mysql.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "database/mysql/mysql_database.hpp"
#include "database/server_values.hpp"
#include "server_test_support.hpp"
#include "support/services.hpp"

namespace qelm {
namespace {

// Holds one raw client-library connection, apart from the backend under test, so the server's
// answer does not pass through the code it is compared with. The object owns the handle for its
// whole life. After a failed connect the handle is null, and the query methods do not check for
// that, so test operator bool first, as the tests do with ASSERT_TRUE.
class Server {
 public:
  explicit Server(const QELMDatabaseConfig& c) : m_(mysql_init(nullptr)) {
    if (!mysql_real_connect(m_, c.host.c_str(), c.username.c_str(), c.password.c_str(), c.database.c_str(), c.port,
                            nullptr, 0)) {
      // A failed connect leaves the handle from mysql_init allocated, so it is closed here.
      // Clearing the pointer then keeps the destructor from closing it again and makes operator
      // bool false. The server's message goes with the handle, which is why error() has a fixed
      // text for this case.
      mysql_close(m_);
      m_ = nullptr;
    }
  }
  ~Server() {
    if (m_) mysql_close(m_);
  }
  // A copy would hold the same handle and close it a second time.
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  explicit operator bool() const { return m_ != nullptr; }
  std::string error() const { return m_ ? mysql_error(m_) : "no connection"; }
  // The number is major * 10000 + minor * 100 + patch, so a 10.11.6 server gives 101106.
  // Executable comments carry versions in the same form, which lets the tests compare the two
  // directly.
  unsigned long version() const { return mysql_get_server_version(m_); }

  // Runs one statement by the text protocol and drops its rows. The result has to be read off even
  // when nobody wants it, as the connection takes no further command while one is pending.
  bool simple(const std::string& sql) {
    if (mysql_real_query(m_, sql.data(), sql.size())) return false;
    if (MYSQL_RES* r = mysql_store_result(m_)) mysql_free_result(r);
    return true;
  }
  // Joins the columns of the first row, with a bar after each, so several settings can be compared
  // as one string. Two columns a and b give "a|b|", and SQL NULL becomes the word NULL. A failed
  // query gives its message in angle brackets, and a result with no row gives an empty string.
  std::string value(const std::string& sql) {
    std::string v;
    if (mysql_real_query(m_, sql.data(), sql.size())) return "<" + error() + ">";
    if (MYSQL_RES* r = mysql_store_result(m_)) {
      if (MYSQL_ROW row = mysql_fetch_row(r)) {
        // The lengths belong to the row just fetched and are used before the result is freed.
        // Building the string from them keeps zero bytes inside a value, where a plain C string
        // would stop.
        const unsigned long* n = mysql_fetch_lengths(r);
        for (unsigned i = 0; i < mysql_num_fields(r); ++i) v += (row[i] ? std::string(row[i], n[i]) : "NULL") + "|";
      }
      mysql_free_result(r);
    }
    return v;
  }
  // The statement prepared and run, as the backend runs it.
  bool prepared(const std::string& sql) {
    MYSQL_STMT* s = mysql_stmt_init(m_);
    // The second call depends on the first: a text the server cannot parse fails at prepare and is
    // not executed. False therefore means either a refusal or an error while running. A compound
    // statement may have changed settings before such an error, so callers read the settings back
    // instead of relying on this result.
    bool ok = mysql_stmt_prepare(s, sql.data(), sql.size()) == 0 && mysql_stmt_execute(s) == 0;
    // Reads any rows off the connection, since the caller's next query goes over the same one.
    if (ok) mysql_stmt_store_result(s);
    mysql_stmt_close(s);
    return ok;
  }

 private:
  MYSQL* m_;
};

// Makes a statement printable for the log, byte by byte. The backslash is written as hex too, so a
// backslash in the output always begins an encoded byte: byte 0x95 followed by a backslash prints
// as \x95\x5c, which cannot be mistaken for typed text.
std::string shown(const std::string& s) {
  std::string o;
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : s) {
    // Where char is signed, a byte from 0x80 up is negative. Without the cast the shift below
    // would give a negative index into kHex. With it, 0x95 gives index 9 and then 5.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F && c != '\\') {
      o += c;
    } else {
      o += "\\x";
      o += kHex[u >> 4];
      o += kHex[u & 0xF];
    }
  }
  return o;
}

// The four settings are read in one query, so a statement that touches any of them shows as a
// difference in one string.
constexpr const char* kSettings =
    "@@session.session_track_schema, @@session.session_track_state_change, "
    "@@session.session_track_transaction_info, @@session.session_track_system_variables";
// The known state each reading begins from. The schema setting is ON because the statements tried
// here assign OFF to it; had it been OFF already, a successful SET would leave no difference to
// see.
constexpr const char* kStart =
    "SET session_track_schema = ON, session_track_state_change = OFF, session_track_transaction_info = OFF, "
    "session_track_system_variables = 'autocommit'";
// Both modes that move the end of a quoted piece, in all four combinations. With
// NO_BACKSLASH_ESCAPES the text 'x\' is a complete string, and without it the last quote is
// escaped and the string runs on. With ANSI_QUOTES a double-quoted piece is a name and not a
// string.
const char* const kModes[] = {"", "NO_BACKSLASH_ESCAPES", "ANSI_QUOTES", "ANSI_QUOTES,NO_BACKSLASH_ESCAPES"};

// Each flag is gathered over the four modes by itself, so the two may come from different modes.
// The first can be true with the second false: a statement that sets the value and then fails has
// changed it without running to its end.
struct Verdict {
  bool changed = false;  // under some reading the server set one
  bool ran = false;      // under some reading the statement ran
};

// Gives the statement to the server once per sql_mode. The character set, the mode and the
// settings are set again on every pass, because the statement may have changed any of them. The
// setup texts use single quotes, so they parse even if the last statement left ANSI_QUOTES on. The
// charset goes in unquoted and has to be a bare name.
Verdict server_reading(Server& s, const std::string& sql, const std::string& charset) {
  Verdict v;
  for (const char* mode : kModes) {
    EXPECT_TRUE(s.simple("SET NAMES " + charset)) << s.error();
    EXPECT_TRUE(s.simple(std::string("SET sql_mode = '") + mode + "'")) << s.error();
    EXPECT_TRUE(s.simple(kStart)) << s.error();
    // Taken after the setup and just before the statement, so that a difference can come from the
    // statement alone.
    const std::string before = s.value(std::string("SELECT ") + kSettings);
    const bool ran = s.prepared(sql);
    v.ran = v.ran || ran;
    if (s.value(std::string("SELECT ") + kSettings) != before) {
      v.changed = true;
    }
  }
  return v;
}

// Compares sets_session_tracking with the server in one direction strictly. The lexer is not told
// the sql_mode, so it has to say yes if the server sets the value under any of the modes. A
// setting it missed fails the test, while a needless yes is printed at most.
TEST(StatementWordsServer, TheServerSetsWhatTheLexerNames) {
  QELM_REQUIRE_SETTING(host, "QELM_TEST_MYSQL_HOST");
  Server s(*test::server_config(DatabaseType::MySQL));
  ASSERT_TRUE(s) << s.error();
  // Some of these set the value as they stand, and others have the name inside a string or a
  // comment. The inserts can turn one kind into the other. In 'x, session_track_schema = OFF' a
  // quote put after the x ends the string early, and "-- " put before the old closing quote hides
  // that quote, so the assignment becomes real.
  const std::vector<std::string> bases = {
      "SET @a = 'x', session_track_schema = OFF, @b = 'y'",
      "SET @a = 1, @@session.session_track_schema = OFF",
      "SET SESSION session_track_schema = OFF",
      "SET LOCAL session_track_schema = OFF, @b = \"y\"",
      "SET @a = \"x\", `session_track_schema` = OFF, @b = \"y\"",
      "SET STATEMENT max_statement_time = 0 FOR SET @a = 'x', session_track_schema = OFF",
      "SET @a = 'x, session_track_schema = OFF', @b = 1",
      "SET @a = 1 /* session_track_schema = OFF */, @b = 1",
      "SET @a = 1 -- , session_track_schema = OFF\n, @b = 1",
      "SET @a = \"x\", @b = 'session_track_schema = OFF', @c = \"y\"",
      "SET @`a` = 1, @@session.`session_track_schema` = OFF",
      "BEGIN NOT ATOMIC SET @a = 'x'; SET session_track_schema = OFF; END",
      "IF 1 THEN SET @a = 'x, session_track_schema = OFF'; END IF",
      "SET NAMES sjis, @a = 'x', session_track_schema = OFF, @b = 'y'",
  };
  // Pieces that can open, close or hide a part of the text: single quotes and comment marks,
  // version numbers low and high, control bytes, and bytes that begin a character in some
  // double-byte sets. The zero byte is built with an explicit length, since from a plain literal
  // the string would come out empty.
  const std::vector<std::string> atoms = {"'",          "\"",
                                          "`",          "\\",
                                          "''",         "/*",
                                          "*/",         "/*!",
                                          "/*!99999 ",  "/*!100000 ",
                                          "/*!50700 ",  "/*M!999999 ",
                                          "/*M!",       "/*m!",
                                          "/*!999999",  "-- ",
                                          "--",         "--\x7f",
                                          "#",          "\n",
                                          "\r",         std::string("\0", 1),
                                          " ",          "@",
                                          "@@",         ",",
                                          "x",          "1",
                                          "1e1",        ".",
                                          "\x95",       "\xc3\x95",
                                          "\xa0",       "\xff",
                                          "\xa4",       "$",
                                          "/*M!99999 ", "/*!50699 ",
                                          "\x95\\",     "\x95`",
                                          "\xa4`",      "'session_track_schema'",
                                          ";"};
  const std::vector<std::string> charsets = {"utf8mb4", "sjis", "big5", "gbk", "latin1", "cp866", "hebrew"};
  const unsigned long version = s.version();
  const char* given = std::getenv("QELM_LEXER_SEED");
  // QELM_LEXER_SEED repeats a run; without it every run draws a new seed. The trace below adds the
  // seed to each failure message. A seed stands for the same cases only while bases, atoms and
  // charsets keep their size and order, because the picks are remainders by those sizes.
  const unsigned seed = given ? static_cast<unsigned>(std::atol(given)) : std::random_device{}();
  SCOPED_TRACE("QELM_LEXER_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  const char* runs = std::getenv("QELM_LEXER_RUNS");
  const int count = runs ? std::atoi(runs) : 300;
  int missed = 0, extra = 0, changed_total = 0;
  // A zero byte written inside the literals below would cut the text there on its way to
  // std::string, so it is joined in as a string of its own.
  const std::string nul(1, '\0');
  // Each pair is a statement and the character set it is sent in. In the first, utf8mb4 takes
  // \xc3\x95 as one character, the backslash escapes the quote, and the string runs to the quote
  // after "@b = ", which leaves the assignment outside it. Some entries are refused by the server
  // and then prove nothing. A literal is broken where the next letter would be taken as a hex
  // digit, as in "\xbf" "ession".
  std::vector<std::pair<std::string, std::string>> fixed = {
      {"SET NAMES sjis, @a = '\xc3\x95\\', @b = ', session_track_schema = OFF, @c = '-'", "utf8mb4"},
      {"SET NAMES utf8mb4, @a = '\x95\\', session_track_schema = OFF, @c = '\x95\\'", "sjis"},
      {"SET CHARACTER SET sjis, @a = '\xc3\x95\\', @b = ', session_track_schema = OFF, @c = '-'", "utf8mb4"},
      {"SET character_set_client = sjis, @a = '\xc3\x95\\', @b = ', session_track_schema = OFF, @c = '-'", "utf8mb4"},
      {"BEGIN NOT ATOMIC SET session_track_schema = OFF; END", "utf8mb4"},
      {"IF 1 THEN SET session_track_schema = OFF; END IF", "utf8mb4"},
      {"CASE WHEN 1 THEN SET session_track_schema = OFF; END CASE", "utf8mb4"},
      {"l: LOOP SET session_track_schema = OFF; LEAVE l; END LOOP", "utf8mb4"},
      {"REPEAT SET session_track_schema = OFF; UNTIL 1 END REPEAT", "utf8mb4"},
      {"WHILE @@session_track_schema DO SET session_track_schema = OFF; END WHILE", "utf8mb4"},
      {"l: BEGIN NOT ATOMIC SET session_track_schema = OFF; END l", "utf8mb4"},
      {"PREPARE s FROM 'SET session_track_schema = OFF'", "utf8mb4"},
      {"SET @a = 1 #" + nul + ", session_track_schema = OFF", "utf8mb4"},
      {"SET @a = 1 -- " + nul + ", session_track_schema = OFF", "utf8mb4"},
      {"SET @a = 1 " + nul + ", session_track_schema = OFF", "utf8mb4"},
      {"SET @a = 1, @`x" + nul + "` = 1, session_track_schema = OFF", "utf8mb4"},
      {"SET @a = 1 /*!100000 /*!100000 , session_track_schema = OFF */ */", "utf8mb4"},
      {"SET @a = 1 /*!100000 /* c */ , session_track_schema = OFF */", "utf8mb4"},
      {"SET @a = 1 /*!100000 , @b = 2 */, session_track_schema = OFF /*!100000 */", "utf8mb4"},
      {"SET @a = 1 /*m!100000 , session_track_schema = OFF */", "utf8mb4"},
      {"SET @a = 1 /*M!100000 , session_track_schema = OFF */", "utf8mb4"},
      {"SET @a = 1 /*!1011 , session_track_schema = OFF */", "utf8mb4"},
      {"SET @a = 1 /*!1011190 , session_track_schema = OFF */", "utf8mb4"},
      {"SET @a = 1 /*!0 , session_track_schema = OFF */", "utf8mb4"},
      {"SET @a = 1 /*!00000 , session_track_schema = OFF */", "utf8mb4"},
      {"SET @a = 1 /*!000000 , session_track_schema = OFF */", "utf8mb4"},
      {"SET @a = 1 /*!99999 /*!100000 ' */ , session_track_schema = OFF */", "utf8mb4"},
      {"SET @a = 1 /*!99999 /* /* ' */ */ , session_track_schema = OFF /*'*/", "utf8mb4"},
      {"SET @a = 1 /*! /*!99999 ' */ , session_track_schema = OFF */", "utf8mb4"},
      {"SET @a = 1 /*!99999 /*/ ' */ */ , session_track_schema = OFF", "utf8mb4"},
      {"SET @a = 1 /*/ ' */ , session_track_schema = OFF", "utf8mb4"},
      {"SET @a = 1 /*!*/ */ , session_track_schema = OFF", "utf8mb4"},
      {"SET @a = 1 /*!99999*/ , session_track_schema = OFF", "utf8mb4"},
      {"SET @a = 1 --\r, session_track_schema = OFF", "utf8mb4"},
      {"SET @a = 1 #\r, session_track_schema = OFF", "utf8mb4"},
      {"SET @a = 1 -- x\r, session_track_schema = OFF", "utf8mb4"},
      {"SET @a = 1 #x\r, session_track_schema = OFF", "utf8mb4"},
      {"SET @@SESSION . session_track_schema = OFF", "utf8mb4"},
      {"SET @@ session_track_schema = OFF", "utf8mb4"},
      {"SET @@session.session_track_schema = OFF", "utf8mb4"},
      {"SET @@local.session_track_schema = OFF", "utf8mb4"},
      {"SET @@session.`session_track_schema` = OFF", "utf8mb4"},
      {"SET @@session.'session_track_schema' = OFF", "utf8mb4"},
      {"SET @@local.'session_track_schema' = OFF", "utf8mb4"},
      {"\xef\xbb\xbfSET session_track_schema = OFF", "utf8mb4"},
      {"SET\xc2\xa0session_track_schema = OFF", "utf8mb4"},
      {"SET\xe3\x80\x80session_track_schema = OFF", "utf8mb4"},
      {"SET @a = 1,\xe2\x80\x80session_track_schema = OFF", "utf8mb4"},
      {"SET\xa1\xa1session_track_schema = OFF", "gbk"},
      {"SET\x81\x40session_track_schema = OFF", "sjis"},
      {"SET\xa1\x40session_track_schema = OFF", "big5"},
      {"SET s\xc3\xa9"
       "ssion_track_schema = OFF",
       "utf8mb4"},
      {"SET \xc5\xbf"
       "ession_track_schema = OFF",
       "utf8mb4"},
      {"SET sess\xc4\xb1on_track_schema = OFF", "utf8mb4"},
      {"SET SESS\xc4\xb0ON_TRACK_SCHEMA = OFF", "utf8mb4"},
      {"SET s\xe9"
       "ssion_track_schema = OFF",
       "latin1"},
      {"SET @@session.s\xc3\xa9"
       "ssion_track_schema = OFF",
       "utf8mb4"},
      {"SET `s\xc3\xa9"
       "ssion_track_schema` = OFF",
       "utf8mb4"},
      {"SET session_track_sch\xc3\xa9"
       "ma = OFF",
       "utf8mb4"},
      {"SET session\xef\xbc\xbf"
       "track_schema = OFF",
       "utf8mb4"},
      {"SET @@session . 'session_track_schema' = OFF", "utf8mb4"},
      {"SET @@session./* c */'session_track_schema' = OFF", "utf8mb4"},
      {"SET @@session.-- c\n'session_track_schema' = OFF", "utf8mb4"},
      {"SET @@session./*!'session_track_schema'*/ = OFF", "utf8mb4"},
      {"SET session.'session_track_schema' = OFF", "utf8mb4"},
      {"SET @@session.'session_track_schema\\' = OFF', @a = 1", "utf8mb4"},
      {"SET @a = 1, @@SESSION.'Session_Track_Schema' = OFF", "utf8mb4"},
      {"SET @a = 1, @@session.'session_track_schema' := OFF", "latin1"},
      {"SET STATEMENT @@session.'session_track_schema' = OFF FOR SELECT 1", "utf8mb4"},
      {"SET @@'session_track_schema' = OFF", "utf8mb4"},
      {"SET @@session.\"session_track_schema\" = OFF", "utf8mb4"},
      {"SET 'session_track_schema' = OFF", "utf8mb4"},
      {"SET SESSION 'session_track_schema' = OFF", "utf8mb4"},
      {"SET @@session.'session_track_schema' = OFF, @a = 'x'", "utf8mb4"},
      {"SET @@session.'session_track_sc' 'hema' = OFF", "utf8mb4"},
      {"SET @@session.'sess''ion_track_schema' = OFF", "utf8mb4"},
      {"SET @@session.'\\session_track_schema' = OFF", "utf8mb4"},
      {"SET @@session.`\\session_track_schema` = OFF", "utf8mb4"},
      {"SET @@session._utf8mb4'session_track_schema' = OFF", "utf8mb4"},
      {"SET @@session.N'session_track_schema' = OFF", "utf8mb4"},
      {"SET @@`session`.`session_track_schema` = OFF", "utf8mb4"},
      {"SET @@\"session_track_schema\" = OFF", "utf8mb4"},
      {"SET \"session_track_schema\" = OFF", "utf8mb4"},
      {"SET @ session_track_schema = OFF", "utf8mb4"},
      {"SET @a=1,session_track_schema=OFF", "utf8mb4"},
      {"SET @a:=1,session_track_schema:=OFF", "utf8mb4"},
      {"SET @a = 1, @b = @a.session_track_schema, session_track_schema = OFF", "utf8mb4"},
      {"SET @a = 1.e1, session_track_schema = OFF", "utf8mb4"},
      {"SET @a = 1e1session_track_schema = OFF", "utf8mb4"},
      {"SET @a = X'41', session_track_schema = OFF", "utf8mb4"},
      {"SET @a = _latin1'x\\', session_track_schema = OFF, @b = 'x'", "utf8mb4"},
      {"SET @a = N'x', session_track_schema = OFF", "utf8mb4"},
      {"SET @a = _sjis'\x95\\', session_track_schema = OFF, @b = '\x95\\'", "utf8mb4"},
      {"SET @a = _utf8mb4'\x95\\', session_track_schema = OFF, @b = '\x95\\'", "sjis"},
      {"SET STATEMENT session_track_schema = OFF FOR SELECT 1", "utf8mb4"},
      {"SET STATEMENT max_statement_time = 0 FOR SET session_track_schema = OFF", "utf8mb4"},
      {"SET session_track_schema = OFF; SELECT 1", "utf8mb4"},
      {"SET @a = (SELECT 'x' FROM DUAL WHERE 1), session_track_schema = OFF", "utf8mb4"},
      {"SET ROLE NONE, session_track_schema = OFF", "utf8mb4"},
      {"SET sql_mode = 'NO_BACKSLASH_ESCAPES', @a = 'x\\', session_track_schema = OFF, @b = '\\'", "utf8mb4"},
      {"SET sql_mode = 'ANSI_QUOTES', @a = \"x\\\", session_track_schema = OFF, @b = \"\\\"", "utf8mb4"},
  };
  // Executable comments of every version about the server's and MySQL 5.7's.
  for (const std::string& open : {std::string("/*!"), std::string("/*M!")}) {
    // Versions with few digits, around fixed limits and around the server's own. On a server
    // numbered 101106 the computed ones are 101105, 101106, 101107 and 1011060, the last with a
    // seventh digit. Two openings, fourteen versions and four shapes make 112 statements.
    for (const std::string& v :
         {std::string(), std::string("0"), std::string("5"), std::string("5070"), std::string("50699"),
          std::string("50700"), std::string("99999"), std::string("100000"), std::to_string(version - 1),
          std::to_string(version), std::to_string(version + 1), std::string("999999"), std::string("1000000"),
          std::to_string(version) + "0"}) {
      // Sets the value only if the server runs the comment's content.
      fixed.emplace_back("SET @a = 1 " + open + v + " , session_track_schema = OFF */", "utf8mb4");
      fixed.emplace_back("SET @a = 1 " + open + v + "' */, session_track_schema = OFF, @b = 'x'", "utf8mb4");
      fixed.emplace_back("SET @a = 1 " + open + v + " /* ' */ ' */, session_track_schema = OFF, @b = 'x'", "utf8mb4");
      // The whole statement stands in the comment, so when it is skipped nothing is left to run.
      fixed.emplace_back(open + v + " SET session_track_schema = OFF */", "utf8mb4");
    }
  }
  for (auto& [sql, cs] : fixed) {
    const Verdict v = server_reading(s, sql, cs);
    // The lexer gets the character set the statement is sent in, even where the text names
    // another, because the server reads the whole text before it carries out any part of it.
    const bool lexer = sets_session_tracking(sql, version, cs);
    // With QELM_LEXER_TRACE set, each case is printed with three flags in this order: set by the
    // server, ran on the server, named by the lexer.
    if (std::getenv("QELM_LEXER_TRACE"))
      std::printf("fixed %d %d %d (%s): %s\n", v.changed, v.ran, lexer, cs.c_str(), shown(sql).c_str());
    // Only a missed setting fails here. A yes from the lexer where the server set nothing passes
    // without a message for these fixed cases and can be seen in the trace.
    if (v.changed && !lexer) ADD_FAILURE() << "missed (" << cs << "): " << shown(sql);
  }
  for (int k = 0; k < count; ++k) {
    std::string sql = bases[random() % bases.size()];
    // One to three pieces. The gaps are worked out again before each, as the piece before it has
    // moved them and may have made new ones.
    const int inserts = 1 + static_cast<int>(random() % 3);
    for (int j = 0; j < inserts; ++j) {
      // Mostly between words, where the statement may still run.
      std::vector<std::size_t> gaps;
      // Takes the index of a character, not of a gap, and must be called with one inside the
      // string. The loop below tests both ends first, so neither at - 1 nor at can fall outside.
      const auto word = [&](std::size_t at) {
        const char c = sql[at];
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
      };
      // A gap is a place that does not lie between two word characters. "SET @a" has gaps at 0, 3,
      // 4, 5 and 6, but none at 1 or 2, inside SET. Both ends are always in the list, so it is not
      // empty and the remainder below is defined.
      for (std::size_t at = 0; at <= sql.size(); ++at)
        if (at == 0 || at == sql.size() || !word(at - 1) || !word(at)) gaps.push_back(at);
      // About one insert in eight may fall anywhere, inside a word as well. The size plus one lets
      // the end of the text be chosen.
      const std::size_t at = random() % 8 == 0 ? random() % (sql.size() + 1) : gaps[random() % gaps.size()];
      sql.insert(at, atoms[random() % atoms.size()]);
    }
    const std::string& cs = charsets[random() % charsets.size()];
    const Verdict v = server_reading(s, sql, cs);
    const bool lexer = sets_session_tracking(sql, version, cs);
    changed_total += v.changed;
    if (std::getenv("QELM_LEXER_TRACE"))
      std::printf("trace %d %d %d (%s): %s\n", v.changed, v.ran, lexer, cs.c_str(), shown(sql).c_str());
    if (v.changed && !lexer) {
      ++missed;
      ADD_FAILURE() << "missed (" << cs << "): " << shown(sql);
    } else if (!v.changed && v.ran && lexer) {
      // Counted only if the statement ran under some mode. One the server refused under all four
      // shows nothing about what the lexer should have said.
      ++extra;
      std::printf("extra (%s): %s\n", cs.c_str(), shown(sql).c_str());
    }
  }
  // The totals cover the random cases alone; the fixed ones are not counted in them.
  std::printf("cases %d, set by the server %d, missed %d, extra %d\n", count, changed_total, missed, extra);
}

// Every byte above ASCII in every character set a client may take: as a
// blank between SET and the name, between a comma and the name, after "--"
// (a comment's start, or no comment and a string to the end), and as a
// double-byte character's first byte before a backslash in a string and a
// backtick in a quoted name. Each template sets the setting in one reading
// and fails in the other.
TEST(StatementWordsServer, EveryHighByteInEveryCharacterSet) {
  QELM_REQUIRE_SETTING(host, "QELM_TEST_MYSQL_HOST");
  Server s(*test::server_config(DatabaseType::MySQL));
  ASSERT_TRUE(s) << s.error();
  std::vector<std::string> charsets;
  {
    // The four sets left out cannot be a client's character set, so SET NAMES would fail for them.
    const std::string list = s.value(
        "SELECT GROUP_CONCAT(character_set_name) FROM information_schema.character_sets "
        "WHERE character_set_name NOT IN ('ucs2', 'utf16', 'utf16le', 'utf32')");
    std::size_t from = 0;
    // value() puts a bar after the column, so the last name has an end mark like the others. From
    // "big5,latin1|" the loop takes big5 and then latin1, finds no further mark and stops.
    for (std::size_t at; (at = list.find_first_of(",|", from)) != std::string::npos; from = at + 1)
      charsets.push_back(list.substr(from, at - from));
  }
  // A failed query would come back as a message in angle brackets and be cut up as if it held
  // names. This stops the test before it goes on with such a list or a nearly empty one.
  ASSERT_GT(charsets.size(), 20u);
  const unsigned long version = s.version();
  int missed = 0, extra = 0, cases = 0;
  for (const std::string& cs : charsets) {
    // The counter is an int because a one-byte counter could not pass 0xFF, and the loop would not
    // end. The five templates with 128 bytes make 640 statements for each character set.
    for (int b = 0x80; b <= 0xFF; ++b) {
      const std::string h(1, static_cast<char>(b));
      // In the fourth, a byte that pairs with the backslash leaves the quote to close the string,
      // and the assignment counts; otherwise the quote is escaped and the string runs to the one
      // after "@c = ". In the fifth, a byte that takes the first backtick leaves the second to
      // close the name; otherwise the two are one escaped backtick and the name runs to the end of
      // the text.
      for (const std::string& sql :
           {"SET" + h + "session_track_schema = OFF", "SET @a = 1," + h + "session_track_schema = OFF",
            "SET @a = 1 --" + h + " '\n, session_track_schema = OFF",
            "SET @a = '" + h + "\\', session_track_schema = OFF, @c = '" + h + "\\'",
            "SET @a = 1, @`" + h + "`` = 2, session_track_schema = OFF"}) {
        ++cases;
        EXPECT_TRUE(s.simple("SET NAMES " + cs)) << s.error();
        // One mode is enough here, the one where a backslash escapes, since the string template
        // rests on that. All three settings are made anew for each statement, so a change by one
        // case does not reach the next.
        EXPECT_TRUE(s.simple("SET sql_mode = ''")) << s.error();
        EXPECT_TRUE(s.simple(kStart)) << s.error();
        const std::string before = s.value(std::string("SELECT ") + kSettings);
        const bool ran = s.prepared(sql);
        const bool changed = s.value(std::string("SELECT ") + kSettings) != before;
        const bool lexer = sets_session_tracking(sql, version, cs);
        if (changed && !lexer) {
          ++missed;
          ADD_FAILURE() << "missed (" << cs << "): " << shown(sql);
        } else if (!changed && ran && lexer) {
          ++extra;
          std::printf("extra (%s): %s\n", cs.c_str(), shown(sql).c_str());
        }
      }
    }
  }
  std::printf("cases %d, missed %d, extra %d\n", cases, missed, extra);
}

// Through the backend: a SET that turns the reports off unsaid is an end
// however the server read its text, in the character set the statement
// found (not the one it set), and inside a compound statement.
TEST(StatementWordsServer, TransactionsTakeTheServersReadingOfTheSet) {
  QELM_REQUIRE_SETTING(host, "QELM_TEST_MYSQL_HOST");
  const auto config = *test::server_config(DatabaseType::MySQL);
  auto opened = open_mysql_database(config, {}, nullptr), second = open_mysql_database(config, {}, nullptr);
  ASSERT_TRUE(opened && second) << test::error_of(opened) << test::error_of(second);
  auto db = *opened, other = *second;
  const std::string t = test::unique_table("lexer");
  db->execute("CREATE TABLE " + t + "(x INT) ENGINE=InnoDB").value();
  // A piece without SET, so that it can be placed after a comma or after the quote that ends a
  // string. Whether the server sees it as assignments or as part of a string then depends on how
  // it read what comes before.
  const std::string off = "session_track_system_variables = DEFAULT, session_track_transaction_info = OFF";
  // 'character_set_client'
  const std::string off_but_charset =
      "session_track_system_variables = 0x6368617261637465725f7365745f636c69656e74, "
      "session_track_transaction_info = OFF";
  // The same change as two whole statements, each with its semicolon, ready to stand in the body
  // of a compound statement right before END.
  const std::string off_apart =
      "SET session_track_system_variables = DEFAULT; SET session_track_transaction_info = OFF;";
  // Where a row has a fourth field, that SET NAMES puts the connection in the character set its
  // text has to be read in, against the one the text itself names. The loops end after one pass:
  // WHILE because its body turns the tested setting to OFF, REPEAT because its condition is true,
  // FOR because its range is 1..1.
  test::check_spellings(
      *db, *other, t, "MySQL ", kMySQLTransactionEnded,
      {
          {"SET " + off, true, false},
          // Read in utf8mb4 the backslash escapes, in sjis it ends a character.
          {"SET @@session.'session_track_system_variables' = DEFAULT, @@session . 'session_track_transaction_info' = "
           "OFF",
           true, false},
          {"SET NAMES sjis, @a = '\xc3\x95\\', @b = ', " + off + ", @c = '-'", true, false},
          {"SET character_set_client = sjis, @a = '\xc3\x95\\', @b = ', " + off + ", @c = '-'", true, false},
          // Read in sjis the backtick ends a character, in utf8mb4 the name.
          {"SET NAMES utf8mb4, @a = 1, @`\x95`` = 2, " + off, true, false, "SET NAMES sjis"},
          // A blank in latin1, a name's byte in utf8mb4.
          {"SET NAMES utf8mb4,\xa0" + off, true, false, "SET NAMES latin1"},
          // The new character set reported (the list keeps character_set_client only).
          {"SET NAMES sjis, @a = '\xc3\x95\\', @b = ', " + off_but_charset + ", @c = '-'", true, false},
          // The character set changed last, and reported: the text was read in the one before.
          {"SET @a = '\xc3\x95\\', @b = ', " + off_but_charset + ", @c = '-', NAMES sjis", true, false},
          {"SET @a = '\xc3\x95\\', @b = ', session_track_transaction_info = OFF, @c = '-', NAMES sjis, "
           "session_track_system_variables = 0x6368617261637465725f7365745f636c69656e74",
           true, false},
          {"SET NAMES utf8mb4, @a = 1, @`\x95`` = 2, " + off_but_charset, true, false, "SET NAMES sjis"},
          {"SET NAMES utf8mb4,\xa0" + off_but_charset, true, false, "SET NAMES latin1"},
          {"BEGIN NOT ATOMIC " + off_apart + " END", true, false},
          {"IF 1 THEN " + off_apart + " END IF", true, false},
          {"IF 0 THEN SELECT 1; ELSE " + off_apart + " END IF", true, false},
          {"CASE WHEN 1 THEN " + off_apart + " END CASE", true, false},
          {"WHILE @@session_track_transaction_info <> 'OFF' DO " + off_apart + " END WHILE", true, false},
          {"REPEAT " + off_apart + " UNTIL 1 END REPEAT", true, false},
          {"FOR i IN 1..1 DO " + off_apart + " END FOR", true, false},
          {"BEGIN NOT ATOMIC SET STATEMENT " + off + " FOR SELECT 1; END", true, false},
          // Compound statements that name them elsewhere.
          {"BEGIN NOT ATOMIC SET @a = 'session_track_schema'; SELECT @@session_track_schema; END", false, true},
          {"IF 1 THEN UPDATE " + t + " SET x = x WHERE 'session_track_' <> ''; END IF", false, true},
          {"BEGIN", true, true},
      });
  db->execute("DROP TABLE " + t).value();
}

// Through the backend: a statement is read in the character set the server
// has when it comes, whatever changed that before it: a use of the
// connection before this transaction (the connection's reset sets the
// library's own character set again), or a statement of the transaction,
// run or failed. Each case on a connection of its own.
TEST(StatementWordsServer, TransactionsReadInTheCharacterSetTheServerHas) {
  QELM_REQUIRE_SETTING(host, "QELM_TEST_MYSQL_HOST");
  const auto config = *test::server_config(DatabaseType::MySQL);
  ConnectionPoolSettings one;
  // With one connection in the pool, the transaction gets the very connection an earlier statement
  // used. With more, it might get another, and the change of character set made before would not
  // be tested.
  one.max_connections = 1;
  auto second = open_mysql_database(config, {}, nullptr);
  ASSERT_TRUE(second) << test::error_of(second);
  auto other = *second;
  const std::string t = test::unique_table("charset");
  other->execute("CREATE TABLE " + t + "(x INT) ENGINE=InnoDB").value();
  const std::string off = "session_track_system_variables = DEFAULT, session_track_transaction_info = OFF";
  // In utf8mb4 alone the quote is escaped; in sjis alone (a character ends
  // in the first backslash) the second one escapes it. Each is a syntax
  // error in the other set.
  const std::string in_utf8mb4 = "SET @a = '\xc3\x95\\', @b = ', " + off + ", @c = '-'";
  // In sjis the first backslash belongs to the character and the second escapes the quote, so the
  // string ends after "@b = " and the settings are turned off. In utf8mb4 the first backslash
  // escapes the second and the quote closes the string. The settings then lie inside the value of
  // @b, and the last quote is left open, which is the syntax error.
  const std::string in_sjis = "SET @a = '\x95\\\\', @b = ', " + off + ", @c = '-'";
  // Opens a new pool for each case, so a character set left by one does not reach the next. On
  // failure it records the error and returns null, which callers have to check.
  const auto fresh = [&] {
    auto opened = open_mysql_database(config, one, nullptr);
    EXPECT_TRUE(opened) << test::error_of(opened);
    return opened ? *opened : nullptr;
  };

  // Before the transaction: in one finished either way, one the statement
  // ended, or outside any, run or failed.
  enum class Earlier { Committed, RolledBack, Alone };
  const std::pair<std::string, Earlier> earlier[] = {
      {"SET NAMES sjis", Earlier::Committed},
      {"SET NAMES sjis", Earlier::RolledBack},
      {"SET character_set_client = sjis", Earlier::Committed},
      {"SET CHARACTER SET sjis", Earlier::RolledBack},
      {"SET NAMES sjis, " + off, Earlier::RolledBack},
      {"SET " + off + ", NAMES sjis", Earlier::Committed},
      {"SET NAMES sjis", Earlier::Alone},
      {"BEGIN NOT ATOMIC SET NAMES sjis; SELECT * FROM nowhere_at_all; END", Earlier::Alone},
  };
  for (const auto& [sql, manner] : earlier) {
    SCOPED_TRACE(testing::PrintToString(sql) + " " + std::to_string(static_cast<int>(manner)));
    auto db = fresh();
    if (!db) continue;
    // The results are dropped on purpose. Some of these statements fail by design, and after one
    // that turns the reports off the finish may be an error too. What matters is the state they
    // leave on the connection.
    if (manner == Earlier::Alone) {
      (void)db->execute(sql);
    } else {
      // This transaction lives only in this block. It has to be gone before check_spellings uses
      // db, as the pool has no second connection to give.
      auto tx = db->transaction().value();
      (void)tx->execute(sql);
      (void)(manner == Earlier::Committed ? tx->commit() : tx->rollback());
    }
    // Whatever the earlier use did, the next transaction must be read in utf8mb4 again: the
    // utf8mb4 text takes effect and the sjis one is an error.
    test::check_spellings(*db, *other, t, "MySQL ", kMySQLTransactionEnded,
                          {{in_utf8mb4, true, false}, {in_sjis, false, true, "SELECT 1", "", "error returned"}});
  }

  // In the transaction, before the statement: run (one yielding rows too)
  // or failed.
  const std::string changes[] = {
      "SET NAMES sjis",
      "SET character_set_client = sjis",
      "SET CHARACTER SET sjis",
      "SET @x = 1, NAMES sjis",
      "BEGIN NOT ATOMIC SET NAMES sjis; SELECT 1; END",
      "BEGIN NOT ATOMIC EXECUTE IMMEDIATE 'SET NAMES sjis'; END",
  };
  // Each sets the character set first and then fails. The error does not undo the SET, so the
  // connection stays in sjis although the statement as a whole is reported as failed.
  const std::string failures[] = {
      "BEGIN NOT ATOMIC SET NAMES sjis; SELECT * FROM nowhere_at_all; END",
      "BEGIN NOT ATOMIC SET character_set_client = sjis; SIGNAL SQLSTATE '45000'; END",
      "BEGIN NOT ATOMIC SET NAMES sjis; SELECT 1; SELECT * FROM nowhere_at_all; END",
  };
  std::vector<test::Spelling> spellings;
  // No reset comes between two statements of one transaction, so the roles are the reverse of
  // those above: the sjis text now takes effect and the utf8mb4 one is the syntax error.
  for (const std::string& change : changes) {
    spellings.push_back({in_sjis, true, false, change});
    spellings.push_back({in_utf8mb4, false, true, change, "", "error returned"});
  }
  for (const std::string& failure : failures) {
    // The failing statement has a field of its own, after the one for a statement that is to
    // succeed. SELECT 1 fills that first place without changing anything.
    spellings.push_back({in_sjis, true, false, "SELECT 1", failure});
    spellings.push_back({in_utf8mb4, false, true, "SELECT 1", failure, "error returned"});
  }
  // One spelling to a connection, because a change of character set or settings would carry over
  // to the next.
  for (const test::Spelling& spelling : spellings)
    if (auto db = fresh()) test::check_spellings(*db, *other, t, "MySQL ", kMySQLTransactionEnded, {spelling});
  other->execute("DROP TABLE " + t).value();
}

// Reports turned off where no text shows it, by dynamic SQL in a compound
// statement or a procedure: an end after it goes unseen, and the finish,
// whose reply reports no end, is not vouched for.
TEST(StatementWordsServer, ReportsTurnedOffByDynamicSqlLeaveTheFinishUnvouched) {
  QELM_REQUIRE_SETTING(host, "QELM_TEST_MYSQL_HOST");
  const auto config = *test::server_config(DatabaseType::MySQL);
  auto opened = open_mysql_database(config, {}, nullptr);
  ASSERT_TRUE(opened) << test::error_of(opened);
  auto db = *opened;
  const std::string quiet = test::unique_table("quiet");
  // The single quotes belong to the SQL: the whole SET is spliced in as a string literal after
  // EXECUTE IMMEDIATE and PREPARE ... FROM. Nothing in it needs a quote, so none has to be
  // doubled.
  const std::string off = "'SET session_track_system_variables = DEFAULT, session_track_transaction_info = OFF'";
  db->execute("CREATE PROCEDURE " + quiet + "() EXECUTE IMMEDIATE " + off).value();
  const std::string hidden[] = {"BEGIN NOT ATOMIC EXECUTE IMMEDIATE " + off + "; END",
                                "BEGIN NOT ATOMIC PREPARE s FROM " + off + "; EXECUTE s; DEALLOCATE PREPARE s; END",
                                "CALL " + quiet + "()"};
  // Three ways to hide the change, three statements after it and two finishes make eighteen cases.
  // DO 0 ends no transaction, yet its finish is refused as well: with the reports off, it looks
  // the same as a COMMIT AND CHAIN that went unseen.
  for (const std::string& sql : hidden)
    for (const char* end : {"COMMIT AND CHAIN", "ROLLBACK AND CHAIN", "DO 0"})
      for (const bool by_commit : {true, false}) {
        SCOPED_TRACE(sql + "; " + end + (by_commit ? ", commit" : ", rollback"));
        auto tx = db->transaction().value();
        // The statement that hides the change and the one after it both succeed. The error comes
        // at the finish, the first place where the missing report is noticed.
        EXPECT_EQ(test::error_of(tx->execute(sql)), "<success>");
        EXPECT_EQ(test::error_of(tx->execute(end)), "<success>");
        EXPECT_EQ(test::error_of(by_commit ? tx->commit() : tx->rollback()),
                  (by_commit ? "MySQL transaction commit error: " : "MySQL transaction rollback error: ") +
                      std::string(kMySQLTransactionEnded));
      }
  db->execute("DROP PROCEDURE " + quiet).value();
}

// The character set as the server has it after each way a transaction's
// statement can change it or leave it: every spelling of the change, the
// parts of it that leave character_set_client, a routine (the server puts
// the set back after it), a failure after the change (an error, a lock
// wait timed out, a KILL QUERY from another client). The text after it is
// read in the set the server reads it in. Each case on a connection of its
// own.
TEST(StatementWordsServer, TheCharacterSetFollowsTheServerAfterEveryChange) {
  QELM_REQUIRE_SETTING(host, "QELM_TEST_MYSQL_HOST");
  const auto config = *test::server_config(DatabaseType::MySQL);
  ConnectionPoolSettings one;
  one.max_connections = 1;
  auto second = open_mysql_database(config, {}, nullptr), third = open_mysql_database(config, {}, nullptr);
  ASSERT_TRUE(second && third) << test::error_of(second) << test::error_of(third);
  auto other = *second, holding = *third;
  // The other names are built on the unique table name, so that runs sharing a server do not meet
  // in them.
  const std::string t = test::unique_table("follows"), held = t + "_held", p = t + "_p", f = t + "_f";
  other->execute("CREATE TABLE " + t + "(x INT) ENGINE=InnoDB").value();
  other->execute("CREATE TABLE " + held + "(x INT) ENGINE=InnoDB").value();
  other->execute("INSERT INTO " + held + " VALUES (1)").value();
  other->execute("CREATE PROCEDURE " + p + "() SET NAMES sjis").value();
  other->execute("CREATE FUNCTION " + f + "() RETURNS INT BEGIN SET character_set_client = sjis; RETURN 1; END")
      .value();
  const std::string off = "session_track_system_variables = DEFAULT, session_track_transaction_info = OFF";
  // As in TransactionsReadInTheCharacterSetTheServerHas: each a syntax
  // error in the other set.
  const std::string in_utf8mb4 = "SET @a = '\xc3\x95\\', @b = ', " + off + ", @c = '-'";
  const std::string in_sjis = "SET @a = '\x95\\\\', @b = ', " + off + ", @c = '-'";
  // Every one of these leaves the client set at one in which the sjis text takes effect, so they
  // all share the same two expectations. In the last, the handler takes the error of the missing
  // table and the statement succeeds after the change.
  const std::string changes[] = {
      "SET NAMES sjis COLLATE sjis_bin",
      "SET NAMES 'sjis'",
      "SET CHARSET sjis",
      "SET CHARACTER SET DEFAULT, NAMES sjis",
      "SET @@session.character_set_client = 'sjis'",
      "SET character_set_client = 13",
      "SET NAMES cp932",
      "SET NAMES latin1, NAMES sjis",
      "BEGIN NOT ATOMIC PREPARE s FROM 'SET NAMES sjis'; EXECUTE s; DEALLOCATE PREPARE s; END",
      "BEGIN NOT ATOMIC DECLARE CONTINUE HANDLER FOR SQLEXCEPTION BEGIN END; SET NAMES sjis; "
      "SELECT * FROM nowhere_at_all; END",
  };
  // These end with character_set_client as it was. Two change other variables of the group, two
  // set sjis and then utf8mb4 with the later one counting, and three change it inside a routine.
  const std::string leaving[] = {
      "SET character_set_connection = sjis",
      "SET character_set_results = sjis",
      "SET NAMES sjis, NAMES utf8mb4",
      "BEGIN NOT ATOMIC SET NAMES sjis; SET character_set_client = utf8mb4; END",
      "CALL " + p + "()",
      "SELECT " + f + "()",
      "DO " + f + "()",
  };
  std::vector<test::Spelling> spellings;
  for (const std::string& change : changes) {
    spellings.push_back({in_sjis, true, false, change});
    spellings.push_back({in_utf8mb4, false, true, change, "", "error returned"});
  }
  for (const std::string& leave : leaving) {
    spellings.push_back({in_utf8mb4, true, false, leave});
    spellings.push_back({in_sjis, false, true, leave, "", "error returned"});
  }
  // The first fails by a signal after the change. The second updates the row that another
  // connection keeps locked, so it fails when its lock wait runs out.
  const std::string failures[] = {
      "BEGIN NOT ATOMIC SET CHARSET sjis; SIGNAL SQLSTATE '45000'; END",
      "BEGIN NOT ATOMIC SET NAMES sjis; UPDATE " + held + " SET x = 2; END",
  };
  for (const std::string& failure : failures) {
    // The short timeout is set first, in the same session, so the wait on the locked row ends
    // after one second and not after the server's default.
    spellings.push_back({in_sjis, true, false, "SET innodb_lock_wait_timeout = 1", failure});
    spellings.push_back({in_utf8mb4, false, true, "SET innodb_lock_wait_timeout = 1", failure, "error returned"});
  }
  // Locks the one row of the held table for the whole loop. It is a client of its own because
  // other is handed to check_spellings meanwhile, and the lock has to be in place before the first
  // spelling that waits on it.
  auto holder = holding->transaction().value();
  holder->execute("UPDATE " + held + " SET x = 3").value();
  for (const test::Spelling& spelling : spellings) {
    auto opened = open_mysql_database(config, one, nullptr);
    ASSERT_TRUE(opened) << test::error_of(opened);
    test::check_spellings(**opened, *other, t, "MySQL ", kMySQLTransactionEnded, {spelling});
  }
  // Has to come before the tables are dropped: a DROP TABLE would wait for the open transaction
  // that has used the held table.
  holder->rollback().value();
  other->execute("DROP FUNCTION " + f).value();
  other->execute("DROP PROCEDURE " + p).value();
  other->execute("DROP TABLE " + held).value();
  other->execute("DROP TABLE " + t).value();
}

// Dynamic SQL that keeps the reports of transactions but takes
// character_set_client off the list: the library would not learn of a later
// change of the set, and the list's report is taken for an end.
TEST(StatementWordsServer, AListWithoutTheCharacterSetIsAnEnd) {
  QELM_REQUIRE_SETTING(host, "QELM_TEST_MYSQL_HOST");
  const auto config = *test::server_config(DatabaseType::MySQL);
  ConnectionPoolSettings one;
  one.max_connections = 1;
  auto second = open_mysql_database(config, {}, nullptr);
  ASSERT_TRUE(second) << test::error_of(second);
  auto other = *second;
  const std::string t = test::unique_table("list");
  other->execute("CREATE TABLE " + t + "(x INT) ENGINE=InnoDB").value();
  const std::string ended(kMySQLTransactionEnded);
  // A string inside a string: the doubled quotes become single ones when the dynamic statement is
  // parsed. The list it then sets names the two tracking variables but not character_set_client.
  const std::string list =
      "'SET session_track_system_variables = ''session_track_system_variables,session_track_transaction_info'''";
  const std::string dropping[] = {
      "BEGIN NOT ATOMIC EXECUTE IMMEDIATE " + list + "; END",
      "BEGIN NOT ATOMIC EXECUTE IMMEDIATE " + list + "; SET NAMES sjis; END",
      "BEGIN NOT ATOMIC PREPARE s FROM " + list + "; EXECUTE s; DEALLOCATE PREPARE s; END",
  };
  for (const std::string& sql : dropping) {
    auto opened = open_mysql_database(config, one, nullptr);
    ASSERT_TRUE(opened) << test::error_of(opened);
    // DO 1 changes nothing by itself, so the end that is expected at it can only come from the
    // statement run before it.
    test::check_spellings(**opened, *other, t, "MySQL ", kMySQLTransactionEnded,
                          {{"DO 1", true, false, sql, "", ended}});
  }
  other->execute("DROP TABLE " + t).value();
}

// A KILL QUERY from another client after the statement changed the set: the
// text after it is read in the set the server has.
TEST(StatementWordsServer, TheCharacterSetFollowsTheServerAfterAKilledStatement) {
  QELM_REQUIRE_SETTING(host, "QELM_TEST_MYSQL_HOST");
  using namespace std::chrono_literals;
  const auto config = *test::server_config(DatabaseType::MySQL);
  ConnectionPoolSettings one;
  one.max_connections = 1;
  // The first pool is held to one connection, but the second is not: it has to answer queries and
  // send the KILL while its own transaction is still open.
  auto opened = open_mysql_database(config, one, nullptr), second = open_mysql_database(config, {}, nullptr);
  ASSERT_TRUE(opened && second) << test::error_of(opened) << test::error_of(second);
  auto db = *opened, other = *second;
  const std::string t = test::unique_table("killed");
  other->execute("CREATE TABLE " + t + "(x INT) ENGINE=InnoDB").value();
  other->execute("INSERT INTO " + t + " VALUES (1)").value();
  const std::string off = "session_track_system_variables = DEFAULT, session_track_transaction_info = OFF";
  const std::string in_sjis = "SET @a = '\x95\\\\', @b = ', " + off + ", @c = '-'";
  // The character set is changed before the update meets the locked row, so the kill arrives with
  // the change already made.
  const std::string waits = "BEGIN NOT ATOMIC SET NAMES sjis; UPDATE " + t + " SET x = 2; END";
  for (const bool by_commit : {true, false}) {
    SCOPED_TRACE(by_commit ? "commit" : "rollback");
    auto holder = other->transaction().value();
    holder->execute("UPDATE " + t + " SET x = 3").value();
    auto tx = db->transaction().value();
    // Asked inside the transaction, so it is the id of the connection whose statement is to be
    // killed.
    const auto id = value_text(tx->query("SELECT CONNECTION_ID()").value().rows->front().values.at(0).value());
    // Much longer than the minute allowed for the polling below, so the update is ended by the
    // KILL and not by its own timeout.
    tx->execute("SET innodb_lock_wait_timeout = 600").value();
    // The statement blocks until it is killed, so it runs on a thread of its own while this one
    // polls and kills. Until waiting.get() has returned, tx belongs to that thread and must not be
    // used here.
    auto waiting = std::async(std::launch::async, [&] { return tx->execute(waits); });
    // Polls until the server shows the connection in the update, which also means that SET NAMES
    // before it has run. A kill sent too early could stop the statement before the change. The
    // time limit keeps the test from hanging if that state is not seen.
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         test::scalar(*other, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id +
                                  " AND STATE = 'Updating'") == db_integer(0) &&
         std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    // KILL QUERY stops the running statement and leaves the connection, its session settings and
    // the transaction in place, so the text below can still be tried on it.
    other->execute("KILL QUERY " + id).value();
    EXPECT_FALSE(waiting.get());
    // Gives the row lock back and undoes the update, so the second pass can lock the same row
    // again.
    holder->rollback().value();
    // Success already shows that the server read it in sjis, since the text is a syntax error in
    // utf8mb4. It turns the reports off, so the library has to take it for an end, and both the
    // next statement and the finish return that error.
    EXPECT_EQ(test::error_of(tx->execute(in_sjis)), "<success>");
    EXPECT_EQ(test::error_of(tx->execute("DO 1")),
              "MySQL transaction execute error: " + std::string(kMySQLTransactionEnded));
    EXPECT_EQ(test::error_of(by_commit ? tx->commit() : tx->rollback()),
              (by_commit ? "MySQL transaction commit error: " : "MySQL transaction rollback error: ") +
                  std::string(kMySQLTransactionEnded));
  }
  other->execute("DROP TABLE " + t).value();
}

// The session's settings after a reset cost no round trip more than one
// statement, whatever set the connection's use before it left (the
// report brings the library the one set); in a transaction a statement
// that failed while it ran is followed by one, and a run one by none.
TEST(StatementWordsServer, TheCharacterSetCostsNoFurtherRoundTrip) {
  QELM_REQUIRE_SETTING(host, "QELM_TEST_MYSQL_HOST");
  const auto config = *test::server_config(DatabaseType::MySQL);
  ConnectionPoolSettings one;
  one.max_connections = 1;
  auto opened = open_mysql_database(config, one, nullptr);
  ASSERT_TRUE(opened) << test::error_of(opened);
  auto db = *opened;
  // The server counts the SET statements of the session here. Asking for the count is not a SET,
  // so the reading does not alter it.
  const std::string settings = "SHOW SESSION STATUS LIKE 'Com_set_option'";
  // Gives the count as text, or the error's text if the query failed or did not return one row, so
  // a failed comparison shows the cause.
  const auto count = [](const QELMResult<QELMDBResult>& r) -> std::string {
    if (!r || r->row_count != 1) return test::error_of(r);
    return r->rows->front().get_string_value("Value").value_or("NULL");
  };
  for (const char* earlier :
       {"SELECT 1", "SET NAMES sjis", "SET CHARACTER SET latin1", "SET character_set_client = big5",
        "BEGIN NOT ATOMIC SET NAMES sjis; SIGNAL SQLSTATE '45000'; END"}) {
    SCOPED_TRACE(earlier);
    (void)db->execute(earlier);
    // The reset counts afresh: the session's settings alone.
    EXPECT_EQ(count(db->query(settings)), "1");
  }
  auto tx = db->transaction().value();
  // Taken as a base because opening the transaction may have added to the count. Only the
  // differences from it are checked: none after DO 1 and one after the failed statement, so a base
  // of 1 would have to become 2.
  const std::string before = count(tx->query(settings));
  EXPECT_EQ(test::error_of(tx->execute("DO 1")), "<success>");
  EXPECT_EQ(count(tx->query(settings)), before);
  EXPECT_FALSE(tx->execute("BEGIN NOT ATOMIC SIGNAL SQLSTATE '45000'; END"));
  EXPECT_EQ(count(tx->query(settings)), std::to_string(std::stoi(before) + 1));
  // The signal failed the statement but ended no transaction, so the rollback is still vouched
  // for.
  EXPECT_EQ(test::error_of(tx->rollback()), "<success>");
}

// A statement run again after the character set changed in the same
// transaction is read as its text reads now, by the server (the statement
// it prepared before ran as it read it then: a character counted twice as
// one) and by the transaction's reading of its SET alike.
TEST(StatementWordsServer, AStatementRunAgainIsReadInTheCharacterSetItFinds) {
  QELM_REQUIRE_SETTING(host, "QELM_TEST_MYSQL_HOST");
  const auto config = *test::server_config(DatabaseType::MySQL);
  auto opened = open_mysql_database(config, {}, nullptr), second = open_mysql_database(config, {}, nullptr);
  ASSERT_TRUE(opened && second) << test::error_of(opened) << test::error_of(second);
  auto db = *opened, other = *second;
  const std::string t = test::unique_table("again");
  db->execute("CREATE TABLE " + t + "(x INT) ENGINE=InnoDB").value();
  const std::string off = "session_track_system_variables = DEFAULT, session_track_transaction_info = OFF";
  // One character in utf8mb4, two in sjis.
  const std::string count = "SELECT CHAR_LENGTH('\xc3\xa9') AS n";
  // Read in utf8mb4 the name ends at the second backtick and the rest is a
  // comment; in sjis a character ends in that backtick, the name goes on to
  // the third and the settings are set.
  const std::string harmless_in_utf8mb4 = "SET @`\xc3\x95` = 1 /* ` = 1, " + off + " -- */";
  // Returns the count as text, or the error's text if there is no single row with a value in n, so
  // both go through the same comparison.
  const auto counted = [&](QELMDatabaseTransaction& tx) {
    auto r = tx.query(count);
    const QELMDBCell* n = r && r->row_count == 1 ? r->rows->at(0).get_value("n") : nullptr;
    return n && *n ? value_text(**n) : test::error_of(r);
  };
  for (const bool by_commit : {true, false}) {
    SCOPED_TRACE(by_commit ? "commit" : "rollback");
    db->execute("DELETE FROM " + t).value();
    auto tx = db->transaction().value();
    tx->execute("INSERT INTO " + t + " VALUES (1)").value();
    EXPECT_EQ(counted(*tx), "1");
    EXPECT_EQ(test::error_of(tx->execute(harmless_in_utf8mb4)), "<success>");
    EXPECT_EQ(test::error_of(tx->execute("SET NAMES sjis")), "<success>");
    EXPECT_EQ(counted(*tx), "2");
    // The text that did nothing before the change now turns the reports off. It succeeds both
    // times, so the difference shows only at the finish, which must be refused.
    EXPECT_EQ(test::error_of(tx->execute(harmless_in_utf8mb4)), "<success>");
    EXPECT_EQ(test::error_of(by_commit ? tx->commit() : tx->rollback()),
              (by_commit ? "MySQL transaction commit error: " : "MySQL transaction rollback error: ") +
                  std::string(kMySQLTransactionEnded));
    // Lets go of the transaction first, so that the other client sees the table as it was left.
    tx.reset();
    auto left = other->query("SELECT x FROM " + t);
    // No row may be left after either finish: the refused commit must not have kept the insert.
    // The 99 stands in for a failed query, so that a failure cannot pass as an empty table.
    EXPECT_EQ(left ? left->row_count : 99u, 0u) << test::error_of(left);
  }
  db->execute("DROP TABLE " + t).value();
}

}  // namespace
}  // namespace qelm
