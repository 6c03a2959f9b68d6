#pragma once
// Tests that open sockets send only inside the private network namespace of
// scripts/netns-run, where broadcasts stay on the loopback interface. Outside
// it they fail before touching the network.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace support {

inline bool in_private_netns() {
  const char* value = std::getenv("POINTHOP_NETNS");
  return value != nullptr && std::string_view(value) == "1";
}

// Base fixture for socket tests: a failure in SetUp skips the test body. A
// derived fixture's SetUp calls NetnsTest::SetUp() first and returns when
// HasFatalFailure().
class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_private_netns()) GTEST_FAIL() << "run inside scripts/netns-run";
  }
};

}  // namespace support

// For a test that does not use NetnsTest: ends it at once outside the namespace.
#define REQUIRE_NETNS()                                                                       \
  do {                                                                                        \
    if (!::support::in_private_netns()) GTEST_FAIL() << "run inside scripts/netns-run"; \
  } while (false)
