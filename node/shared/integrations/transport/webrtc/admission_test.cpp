// Whether a host takes a call: the caps, the descriptors left, each browser's
// share; and the process's descriptor limit.
#include "node/shared/integrations/transport/webrtc/admission.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace velnar::node::transport::webrtc {
namespace {

// Rows sit on both sides of a threshold: 744 open descriptors plus 256 kept plus 24 for the call
// is exactly 1024 and passes, while 745 is refused. The last row breaks the host's and the
// browser's limits together, which fixes the order of the checks.
TEST(AdmissionTest, RefusesTheHostWhenFullAndTheBrowserOverItsShare) {
  CallLimits limits;  // 8 per browser, 2 of them unconnected, 24 descriptors a call, 256 kept
  struct Case {
    std::string name;
    CallLoad load;
    std::size_t cap;
    std::optional<Refusal> refusal;
  };
  // Needs 300 + 256 + 24 = 580 of 1024, so the descriptor check passes and the browser's counts
  // decide.
  const DescriptorUse roomy{300, 1024};
  const std::vector<Case> cases = {
      {"an idle host", {0, 0, 0, std::nullopt}, 64, std::nullopt},
      {"the last place", {63, 0, 0, std::nullopt}, 64, std::nullopt},
      {"full", {64, 0, 0, std::nullopt}, 64, Refusal::Host},
      {"a cap of 0", {0, 0, 0, std::nullopt}, 0, Refusal::Host},
      {"descriptors for one more", {10, 0, 0, DescriptorUse{744, 1024}}, 64, std::nullopt},
      {"descriptors short by one", {10, 0, 0, DescriptorUse{745, 1024}}, 64, Refusal::Host},
      {"roomy descriptors", {10, 1, 1, roomy}, 64, std::nullopt},
      {"a browser with its calls", {10, 8, 0, std::nullopt}, 64, Refusal::Browser},
      {"a browser with its unconnected calls", {10, 2, 2, std::nullopt}, 64, Refusal::Browser},
      {"a browser with one unconnected", {10, 7, 1, std::nullopt}, 64, std::nullopt},
      // The last places go to browsers holding fewer calls than there are places.
      {"a browser holding as many as are free", {60, 4, 0, std::nullopt}, 64, Refusal::Browser},
      {"a browser holding fewer than are free", {60, 3, 0, std::nullopt}, 64, std::nullopt},
      {"a new browser takes the last place", {63, 0, 0, std::nullopt}, 64, std::nullopt},
      {"a full host before the browser's share", {64, 8, 2, std::nullopt}, 64, Refusal::Host},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refuse_call(c.load, c.cap, limits), c.refusal);
  }
  EXPECT_EQ(refusal_text(Refusal::Host), "This provider has too many open connections; try again later.");
  EXPECT_NE(refusal_text(Refusal::Browser), refusal_text(Refusal::Host));
}

TEST(AdmissionTest, ShareOfOneBrowserAfterAnotherOnASmallHost) {
  // Connected calls only, so each browser stops at its share of what is free.
  CallLimits limits;
  limits.unconnected_per_browser = 100;
  const std::size_t cap = 10;
  std::size_t running = 0;
  std::vector<std::size_t> taken;
  for (int browser = 0; browser < 5; ++browser) {
    std::size_t mine = 0;
    // Each call taken raises mine and lowers the free places, so the two meet. The first browser
    // stops at 5 held with 5 free; the second starts with 5 free and stops at 3 held with 2 free.
    while (!refuse_call(CallLoad{running, mine, 0, std::nullopt}, cap, limits)) {
      ++mine;
      ++running;
    }
    taken.push_back(mine);
  }
  // The third browser stops at 1 held with 1 free, the fourth takes that last place, and the fifth
  // finds the host full.
  EXPECT_EQ(taken, (std::vector<std::size_t>{5, 3, 1, 1, 0}));
  EXPECT_EQ(running, cap);
}

TEST(AdmissionTest, TheCallCapFitsTheDescriptorsLeft) {
  CallLimits limits;
  struct Case {
    DescriptorUse use;
    std::size_t cap;
  };
  // The second row has room for far more calls and is held to max_calls. With 768 open the reserve
  // uses up the limit exactly, with 900 it goes past it, and both must give 0 rather than a
  // wrapped number. The last row leaves 280 - 256 = 24, just one call.
  for (const Case& c : std::vector<Case>{{{100, 1024}, 27},     // (1024 - 100 - 256) / 24
                                         {{100, 1 << 20}, 64},  // the hard limit of most systems
                                         {{768, 1024}, 0},
                                         {{900, 1024}, 0},
                                         {{0, 280}, 1}}) {
    SCOPED_TRACE(std::to_string(c.use.open) + " of " + std::to_string(c.use.limit));
    EXPECT_EQ(call_cap(limits, c.use), c.cap);
  }
}

// Sets the soft limit for the test and restores the limits afterwards.
class DescriptorLimitTest : public ::testing::Test {
 protected:
  // The limits belong to the whole process, so without the restore a lowered one would carry over
  // into later tests.
  DescriptorLimitTest() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~DescriptorLimitTest() override { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  rlimit saved_{};
};

TEST_F(DescriptorLimitTest, TheSoftLimitIsRaisedToTheHardOne) {
  // The hard limit must lie above 512, or raising the soft one from there would show no change.
  ASSERT_GT(saved_.rlim_max, 512u);
  rlimit low = saved_;
  // Only the soft limit is lowered: an unprivileged process cannot raise its hard limit again.
  low.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ASSERT_EQ(descriptor_use()->limit, 512u);
  EXPECT_EQ(raise_descriptor_limit(), static_cast<std::size_t>(saved_.rlim_max));
  EXPECT_EQ(descriptor_use()->limit, static_cast<std::size_t>(saved_.rlim_max));
  // Already raised: nothing changes.
  EXPECT_EQ(raise_descriptor_limit(), static_cast<std::size_t>(saved_.rlim_max));
}

TEST_F(DescriptorLimitTest, OpenDescriptorsAreCounted) {
  // Measured as a difference, because the test process already holds descriptors of its own.
  const std::size_t before = descriptor_use()->open;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A pipe opens two descriptors, one for each end.
  EXPECT_EQ(descriptor_use()->open, before + 2);
  ::close(fds[0]);
  ::close(fds[1]);
  // Back at the starting count, which also shows that the listings in between left no directory
  // descriptor open.
  EXPECT_EQ(descriptor_use()->open, before);
}

}  // namespace
}  // namespace velnar::node::transport::webrtc
