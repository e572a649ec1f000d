#include <gtest/gtest.h>

#include "common/system.hpp"
#include "common/tool_runner.hpp"

namespace talo {
namespace {

TEST(ToolRunner, CapturesBothStreamsAndTheExitCode) {
  std::vector<std::string> args = {"/c", "echo out& echo err 1>&2& exit 3"};
  auto result = system_tool_runner().run("cmd", args);
  ASSERT_TRUE(result) << format_chain(result.error());
  EXPECT_EQ(result->exit_code, 3u);
  EXPECT_NE(result->standard_output.find("out"), std::string::npos);
  EXPECT_EQ(result->standard_output.find("err"), std::string::npos);
  EXPECT_NE(result->standard_error.find("err"), std::string::npos);
}

TEST(ToolRunner, GivesTheChildAnEmptyStandardInput) {
  // `set /p` reads a line from standard input: it must see the end at once, not a console.
  std::vector<std::string> args = {"/c", "set /p x=& echo done"};
  auto result = system_tool_runner().run("cmd", args);
  ASSERT_TRUE(result) << format_chain(result.error());
  EXPECT_NE(result->standard_output.find("done"), std::string::npos);
}

TEST(ToolRunner, AMissingToolFailsWithTheSystemError) {
  auto result = system_tool_runner().run("no-such-tool-here", {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().os_code(), 2u) << format_chain(result.error());
}

}  // namespace
}  // namespace talo
