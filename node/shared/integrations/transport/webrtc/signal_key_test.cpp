// The signalling key made from the node's key file speaks for the same node id
// as the peer transport.
#include <gtest/gtest.h>

#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/transport/node_key.hpp"
#include "signal/sign.hpp"

namespace velnar::node::transport::webrtc {
namespace {

TEST(SignalKeyTest, NodeIdEqualsThePeerNetworkIdentity) {
  db::testing::TempDir tmp;
  auto secret = load_or_create_key(tmp.path());
  ASSERT_OK(secret);
  const signal::NodeKey key = signal::NodeKey::from_bytes(secret->reveal());
  EXPECT_EQ(key.node_id().bytes(), secret->public_key());
}

}  // namespace
}  // namespace velnar::node::transport::webrtc
