/*
 * Enters the private network before the tests run and open sockets.
 */
#include <gtest/gtest.h>

namespace testsupport {
void enterPrivateNetwork();
}

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    testsupport::enterPrivateNetwork();
    return RUN_ALL_TESTS();
}
