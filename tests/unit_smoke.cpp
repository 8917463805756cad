/*
 * Puts the test in a private network, then sends four bytes between two UDP sockets there, which
 * shows that its loopback carries traffic.
 */
#include <gtest/gtest.h>

#include "testsupport.h"

// The fixtures every other test stands on.
TEST(TestSupport, RunsInPrivateNetworkWithLoopback) {
    ASSERT_TRUE(testsupport::privateNetwork());
    uint16_t a = 0;
    uint16_t b = 0;
    int fa = testsupport::boundUdpSocket(&a);
    int fb = testsupport::boundUdpSocket(&b);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    ASSERT_EQ(testsupport::sendTo(fa, b, "ping", 4), 4);
    char buf[8];
    EXPECT_EQ(testsupport::receiveWithin(fb, buf, sizeof buf, 2000), 4);
}
