/*
 * Feeds one AcceptBackoff a run of errno values and checks the pause each call returns and how
 * often its log callback runs.
 */
#include "net/accept_backoff.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace qelm {
namespace {

using std::chrono::milliseconds;

TEST(AcceptBackoff, DoublesToTheCapLogsOncePerEpisodeAndResetsOnAccept) {
  std::vector<std::string> logged;
  AcceptBackoff b([&](const ErrorText& m) { logged.emplace_back(m.view()); });
  std::vector<long> pauses;
  // The pause doubles from 10 ms: the seventh failure gives 640, and the eighth gives 1000 because
  // 1280 would pass the cap.
  for (int i = 0; i < 10; ++i) pauses.push_back(b.failed(EMFILE, "Too many open files").count());
  EXPECT_EQ(pauses, (std::vector<long>{10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000}));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], std::string(kAcceptBackoffLogPrefix) + "Too many open files");

  b.accepted();
  EXPECT_FALSE(b.backing_off());
  EXPECT_EQ(b.failed(ENFILE, "File table overflow"), milliseconds(10));
  EXPECT_EQ(logged.size(), 2u);
}

TEST(AcceptBackoff, ErrorsThatDoNotRepeatDoNotPauseNorEndAnEpisode) {
  int logs = 0;
  AcceptBackoff b([&](const ErrorText&) { ++logs; });
  for (int e : {ECONNABORTED, EPROTO, EPERM, EINTR}) EXPECT_EQ(b.failed(e, "x"), milliseconds(0)) << e;
  EXPECT_EQ(logs, 0);
  EXPECT_EQ(b.failed(ENOBUFS, "x"), milliseconds(10));
  EXPECT_EQ(b.failed(ECONNABORTED, "x"), milliseconds(0));
  // 20 and not 10: the ECONNABORTED in between neither paused nor restarted the doubling, so
  // ENOBUFS and EMFILE share one episode.
  EXPECT_EQ(b.failed(EMFILE, "x"), milliseconds(20));
  EXPECT_EQ(logs, 1);
}

}  // namespace
}  // namespace qelm
