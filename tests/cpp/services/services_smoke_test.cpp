// The test services answer: every later suite relies on these.

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <libpq-fe.h>
#include <mysql.h>

#include <memory>
#include <string>

#include "support/services.hpp"

namespace {

TEST(Services, RedisPing) {
  QELM_REQUIRE_SETTING(host, "QELM_TEST_REDIS_HOST");
  QELM_REQUIRE_SETTING(port, "QELM_TEST_REDIS_PORT");
  timeval tv{60, 0};  // far past what a loopback server needs
  std::unique_ptr<redisContext, decltype(&redisFree)> c(redisConnectWithTimeout(host.c_str(), std::stoi(port), tv),
                                                        &redisFree);
  // A null context means that allocation failed, while err is set when connecting failed. The
  // message makes the same distinction so that it does not read through a null pointer.
  ASSERT_TRUE(c && !c->err) << (c ? c->errstr : "alloc");
  auto* reply = static_cast<redisReply*>(redisCommand(c.get(), "PING"));
  // hiredis returns null when the command could not be carried out, and then there is no reply to
  // read or free.
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(std::string(reply->str, reply->len), "PONG");
  freeReplyObject(reply);
}

TEST(Services, PostgresSelectOne) {
  QELM_REQUIRE_SETTING(url, "QELM_TEST_PG_URL");
  // The timeout is appended with "?", so the configured URL must not have a query part of its own.
  // PQfinish is due even after a failed connection, which the smart pointer sees to.
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb((url + "?connect_timeout=60").c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  // Declared after the connection and therefore cleared before it is closed.
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), "SELECT 1"), &PQclear);
  ASSERT_EQ(PQresultStatus(res.get()), PGRES_TUPLES_OK);
  // libpq delivers values as text by default, hence the comparison with a string.
  EXPECT_STREQ(PQgetvalue(res.get(), 0, 0), "1");
}

TEST(Services, MariaDbSelectOne) {
  QELM_REQUIRE_SETTING(host, "QELM_TEST_MYSQL_HOST");
  QELM_REQUIRE_SETTING(port, "QELM_TEST_MYSQL_PORT");
  QELM_REQUIRE_SETTING(user, "QELM_TEST_MYSQL_USER");
  QELM_REQUIRE_SETTING(password, "QELM_TEST_MYSQL_PASSWORD");
  QELM_REQUIRE_SETTING(db, "QELM_TEST_MYSQL_DB");
  std::unique_ptr<MYSQL, decltype(&mysql_close)> m(mysql_init(nullptr), &mysql_close);
  unsigned timeout = 60;  // far past what a loopback server needs
  // Has to come before mysql_real_connect, since the option applies to the connection attempt.
  mysql_options(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  ASSERT_NE(mysql_real_connect(m.get(), host.c_str(), user.c_str(), password.c_str(), db.c_str(),
                               static_cast<unsigned>(std::stoi(port)), nullptr, 0),
            nullptr)
      << mysql_error(m.get());
  ASSERT_EQ(mysql_query(m.get(), "SELECT 1"), 0) << mysql_error(m.get());
  // Fetches the whole result to the client. The row read from it points into its memory, so it is
  // freed only after the comparison.
  MYSQL_RES* res = mysql_store_result(m.get());
  ASSERT_NE(res, nullptr);
  MYSQL_ROW row = mysql_fetch_row(res);
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row[0], "1");
  mysql_free_result(res);
}

TEST(Services, AmqpConnection) {
  QELM_REQUIRE_SETTING(host, "QELM_TEST_AMQP_HOST");
  QELM_REQUIRE_SETTING(port, "QELM_TEST_AMQP_PORT");
  QELM_REQUIRE_SETTING(user, "QELM_TEST_AMQP_USER");
  QELM_REQUIRE_SETTING(password, "QELM_TEST_AMQP_PASSWORD");
  amqp_connection_state_t conn = amqp_new_connection();
  // The socket belongs to the connection object and goes with it in amqp_destroy_connection, so it
  // is not closed on its own.
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  ASSERT_NE(socket, nullptr);
  timeval tv{5, 0};
  ASSERT_EQ(amqp_socket_open_noblock(socket, host.c_str(), std::stoi(port), &tv), AMQP_STATUS_OK);
  // Virtual host "/", no channel limit of the client's own (0), frames of up to 131072 bytes and
  // heartbeats off (0).
  amqp_rpc_reply_t login = amqp_login(conn, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, user.c_str(), password.c_str());
  EXPECT_EQ(login.reply_type, AMQP_RESPONSE_NORMAL);
  amqp_channel_open(conn, 1);
  // Fetches the outcome of the channel opening just above, so no other call may come between the
  // two.
  EXPECT_EQ(amqp_get_rpc_reply(conn).reply_type, AMQP_RESPONSE_NORMAL);
  // Taken down from the inside out: the channel, then the connection, then the memory that both
  // use.
  amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
}

// libcurl may deliver a body in several pieces, so each one is appended. Returning a number other
// than the bytes received would make it abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

TEST(Services, RabbitMqManagementOverview) {
  QELM_REQUIRE_SETTING(url, "QELM_TEST_RABBITMQ_MGMT_URL");
  QELM_REQUIRE_SETTING(user, "QELM_TEST_AMQP_USER");
  QELM_REQUIRE_SETTING(password, "QELM_TEST_AMQP_PASSWORD");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  std::string body;
  const std::string full = url + "/api/overview";
  const std::string auth = user + ":" + password;
  curl_easy_setopt(curl.get(), CURLOPT_URL, full.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_USERPWD, auth.c_str());
  // curl_easy_setopt is variadic and reads a long here, so the L suffix matters.
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  // CURLE_OK means only that the transfer completed. A refused login would still give it, with
  // status 401, which is why the status is checked as well.
  ASSERT_EQ(curl_easy_perform(curl.get()), CURLE_OK);
  // Must be a long, because curl_easy_getinfo writes one through the pointer.
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  EXPECT_EQ(status, 200);
  EXPECT_NE(body.find("\"rabbitmq_version\""), std::string::npos) << body.substr(0, 200);
}

}  // namespace
