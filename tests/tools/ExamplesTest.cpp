// The library's two examples talk to each other.

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "support/Netns.h"
#include "tools/Process.h"

namespace {

class ExamplesTest : public support::NetnsTest {};

TEST_F(ExamplesTest, TheRequestRunsTheAnswersActionAndReadsItsResource) {
#if defined(EXAMPLE_ANSWER_PATH) && defined(EXAMPLE_REQUEST_PATH)
  // Started first and waited on until it prints its identifier, so the request finds it listening.
  support::ChildProcess answer(EXAMPLE_ANSWER_PATH, {});
  ASSERT_TRUE(answer.WaitForLine(std::regex(R"(^answering as \{[0-9A-F-]+\}$)"))) << answer.Errors();

  // The request must exit with status 0 after one greeting, which the answer must also log.
  const auto request = support::run_to_end(EXAMPLE_REQUEST_PATH, {});
  EXPECT_EQ(request.Status, 0) << request.Err;
  EXPECT_EQ(request.Out, "Greetings: 1\n") << request.Err;
  EXPECT_TRUE(answer.WaitForLine(std::regex("^greeted 1$"))) << answer.Output();
  // SIGTERM must end the answer with exit status 0.
  EXPECT_EQ(answer.Signal(SIGTERM), 0) << answer.Errors();
#else
  GTEST_SKIP() << "the examples are not built (POINTHOP_EXAMPLES is OFF)";
#endif
}

}  // namespace
