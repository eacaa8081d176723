// The broker's management replies: the decoders, and the query against a
// loopback HTTP stand-in.
#include <gtest/gtest.h>

#include "queue/backends/rabbitmq_backend.hpp"
#include "support/http_standin.hpp"
#include "support/strict_http.hpp"

namespace qelm {
namespace {

using test::HttpStandin;
using test::StandinReply;
using namespace std::chrono_literals;

std::string stats_error(std::string_view json) {
  JsonReader r(json);
  auto s = decode_rabbitmq_message_stats(r);
  if (s) return "decoded";
  return s.error().text();
}

TEST(RabbitMQMessageStatsJson, Decodes) {
  const std::pair<std::string_view, std::optional<RabbitMQMessageStats>> cases[] = {
      {"null", std::nullopt},
      {" {} ", RabbitMQMessageStats{}},
      {R"({"publish":5,"publish_details":{"rate":0.0}})", RabbitMQMessageStats{.publish = 5}},
      {R"({"deliver":null,"get":0})", RabbitMQMessageStats{.get = 0}},
      {"[1,2,3,4,5,6]", RabbitMQMessageStats{1, 2, 3, 4, 5, 6}},
      {R"({"get":18446744073709551615})", RabbitMQMessageStats{.get = 18446744073709551615u}},
  };
  for (const auto& [json, expected] : cases) {
    JsonReader r(json);
    auto s = decode_rabbitmq_message_stats(r);
    ASSERT_TRUE(s) << json << ": " << s.error().text();
    EXPECT_EQ(*s, expected) << json;
  }
}

TEST(RabbitMQMessageStatsJson, Refuses) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"get":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"({"get":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 10"},
      {R"({"get":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 10"},
      {R"({"publish":1,"publish":2})", "duplicate field `publish` at line 1 column 23"},
      {"[1,2]", "invalid length 2, expected struct RabbitMQMessageStats with 6 elements at line 1 column 5"},
      {"[1,2,3,4,5,6,7]", "trailing characters at line 1 column 13"},
      {R"({"get":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 27"},
      {"true", "invalid type: boolean `true`, expected a map at line 1 column 4"},
  };
  for (const auto& [json, text] : cases) EXPECT_EQ(stats_error(json), text) << json;
}

TEST(RabbitMQQueueInfoJson, StatisticsFromReplies) {
  struct Case {
    std::string_view json;
    std::uint64_t processed, redelivered;
  };
  const Case cases[] = {
      {R"({"name":"q","messages":3,"consumers":1})", 0, 0},
      {R"({"name":"q","messages":3,"consumers":1,"message_stats":null})", 0, 0},
      {R"({"name":"q","messages":3,"consumers":1,"message_stats":{}})", 0, 0},
      {R"({"name":"q","messages":3,"consumers":1,"message_stats":{"deliver":5,"get":2}})", 5, 0},
      {R"({"name":"q","messages":3,"consumers":1,"message_stats":{"publish":9,"deliver":5,"redeliver":4}})", 9, 4},
      {R"({"name":"q","messages":3,"consumers":1,"message_stats":{"get":2}})", 2, 0},
      {R"(["q",3,1,[null,null,null,1,null,7]])", 7, 1},
  };
  for (const auto& c : cases) {
    auto info = decode_rabbitmq_queue_info(c.json);
    ASSERT_TRUE(info) << c.json << ": " << info.error().text();
    const auto s = rabbitmq_queue_stats(*info);
    EXPECT_EQ(s.queue_name, "q");
    EXPECT_EQ(s.message_count, 3u);
    EXPECT_EQ(s.consumer_count, 1u);
    EXPECT_EQ(s.messages_processed, c.processed) << c.json;
    EXPECT_EQ(s.messages_redelivered, c.redelivered) << c.json;
    EXPECT_EQ(s.producer_count, 0u);
  }
  EXPECT_EQ(rabbitmq_queue_stats(*decode_rabbitmq_queue_info(R"({"name":"q","messages":0,"consumers":4294967297})"))
                .consumer_count,
            1u);
  EXPECT_EQ(decode_rabbitmq_queue_info(R"({"name":"q","messages":1,"consumers":-1})").error().text(),
            "invalid value: integer `-1`, expected u64 at line 1 column 39");
  EXPECT_EQ(decode_rabbitmq_queue_info(R"({"name":"q","consumers":1})").error().text(),
            "missing field `messages` at line 1 column 26");
  EXPECT_EQ(decode_rabbitmq_queue_info(R"({"name":"q","messages":1,"consumers":1} x)").error().text(),
            "trailing characters at line 1 column 41");
}

TEST(RabbitMQManagement, UrlsAndReasons) {
  EXPECT_EQ(rabbitmq_management_queue_url("http://h:15672//", "/", "a/b c\xc3\xa9"),
            "http://h:15672/api/queues/%2f/a%2Fb%20c%C3%A9");
  EXPECT_EQ(rabbitmq_management_queue_url("http://h", "prod/eu", "q"), "http://h/api/queues/prod%2Feu/q");
  EXPECT_EQ(http_reason_phrase(404), "Not Found");
  EXPECT_EQ(http_reason_phrase(599), "<unknown status code>");
}

class ManagementStandinTest : public ::testing::Test {
 protected:
  std::optional<RabbitMQManagement> settings(std::string_view suffix = "") {
    return RabbitMQManagement{server_.url("") + std::string(suffix), "user", "pa:ss"};
  }
  HttpClientOptions options_ = QELMRabbitMQOptions{}.management;
  HttpStandin server_;
};

TEST_F(ManagementStandinTest, QueriesTheQueueWithBasicCredentials) {
  server_.on("/api/queues/%2f/a%2Fb%20%C3%A9",
             StandinReply::text(200, R"({"name":"other","messages":7,"consumers":2,"durable":true,)"
                                     R"("message_stats":{"publish":9,"redeliver":1,"publish_details":{"rate":1}}})"));
  for (std::string_view suffix : {"", "/", "//"}) {
    auto s = rabbitmq_management_stats(settings(suffix), "/", "a/b \xc3\xa9", options_);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->queue_name, "other");
    EXPECT_EQ(s->message_count, 7u);
    EXPECT_EQ(s->consumer_count, 2u);
    EXPECT_EQ(s->messages_processed, 9u);
    EXPECT_EQ(s->messages_redelivered, 1u);
  }
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("Authorization"), "Basic dXNlcjpwYTpzcw==");
}

TEST_F(ManagementStandinTest, Failures) {
  server_.on("/api/queues/%2f/moved", StandinReply::redirect(301, server_.url("/api/queues/%2f/q")));
  server_.on("/api/queues/%2f/q", StandinReply::text(200, R"({"name":"q","messages":1,"consumers":0})"));
  server_.on("/api/queues/%2f/bad", StandinReply::text(200, R"({"name":"q","consumers":0})"));
  server_.on("/api/queues/%2f/silent", StandinReply::silence());
  server_.on("/api/queues/vh/q", StandinReply::text(200, R"({"name":"vq","messages":1,"consumers":0})"));
  // Only the silent peer meets the timeout; the others answer well within one far past a loaded machine.
  auto text = [&](std::string_view vhost, std::string_view name, std::chrono::milliseconds timeout = 30s) {
    options_.total_timeout = timeout;
    auto s = rabbitmq_management_stats(settings(), vhost, name, options_);
    return s ? "stats of " + s->queue_name : s.error().message();
  };
  EXPECT_EQ(text("/", "missing"), "RabbitMQ Management API returned error: 404 Not Found");
  EXPECT_EQ(text("/", "moved"), "RabbitMQ Management API returned error: 301 Moved Permanently");
  EXPECT_EQ(text("/", "bad"),
            "Failed to parse RabbitMQ response: error decoding response body: missing field "
            "`messages` at line 1 column 26");
  EXPECT_EQ(text("/", "silent", 300ms).rfind(kManagementConnectPrefix, 0), 0u);
  EXPECT_EQ(text("vh", "q"), "stats of vq");
  EXPECT_EQ(rabbitmq_management_stats(std::nullopt, "/", "q", options_).error().message(), kManagementNotConfigured);
  auto far = rabbitmq_management_stats(RabbitMQManagement{"http://192.0.2.1:15672", "u", "secret"}, "/", "q", options_);
  EXPECT_EQ(far.error().message(), std::string(kManagementConnectPrefix) + std::string(kManagementInsecure));
  for (const auto& r : server_.requests()) EXPECT_NE(r.target, "/api/queues/%2f/q");  // the redirect was not followed
}

// A reply head past the HTTP client's bound, wherever it crosses, and its deadline: one text each.
TEST_F(ManagementStandinTest, AHeadPastItsBoundAndTheDeadline) {
  for (std::size_t head : {307'201u, 307'202u, 307'203u}) {
    SCOPED_TRACE(head);
    const std::string name = "h" + std::to_string(head);
    server_.on("/api/queues/%2f/" + name, StandinReply::raw(test::reply_with_head_of(head)));
    auto s = rabbitmq_management_stats(settings(), "/", name, options_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), std::string(kManagementConnectPrefix) + "error sending request for url (" +
                                       server_.url("/api/queues/%2f/" + name) + "): response header too long");
  }
  server_.on("/api/queues/%2f/silent", StandinReply::silence());
  options_.total_timeout = 300ms;
  auto s = rabbitmq_management_stats(settings(), "/", "silent", options_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            std::string(kManagementConnectPrefix) + "error sending request for url (" +
                server_.url("/api/queues/%2f/silent") +
                "): the deadline of 300 ms for the whole exchange passed, before any whole line of "
                "the reply");
}

}  // namespace
}  // namespace qelm

namespace qelm {
namespace {

TEST(RabbitMQTls, AnUntrustedPeerIsRefused) {
  test::HttpStandin tls(test::HttpStandin::Scheme::Https);  // a certificate of a CA made for the test
  QELMRabbitMQOptions options;
  options.amqp.connect_timeout = std::chrono::seconds(30);  // the refusal comes at once
  auto r =
      QELMRabbitMQQueueBackend::create("q", "amqps://u:Secr3t@127.0.0.1:" + std::to_string(tls.port()) + "/", options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("RabbitMQ error: cannot connect: ", 0), 0u) << r.error().message();
  EXPECT_EQ(r.error().message().find("Secr3t"), std::string::npos);
  EXPECT_NE(r.error().message().find("verification failed"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace qelm
