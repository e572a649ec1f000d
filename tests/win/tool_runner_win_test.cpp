#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/system/system.hpp"
#include "common/system/tool_runner.hpp"
#include "tests/win/support/agent_service.hpp"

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

// The fixture writes 1 MiB to each stream in alternating 4 KiB chunks, far more than a pipe
// holds: only a runner that reads both pipes at once sees it end by itself (exit code 7; 99
// when it gave up on a writer blocked for 20 seconds).
TEST(ToolRunner, ReadsMuchOutputOnBothStreamsAtOnce) {
  std::string expected_out, expected_err;
  for (int i = 0; i < 256; ++i) {
    expected_out.append(4096, static_cast<char>('a' + i % 26));
    expected_err.append(4096, static_cast<char>('A' + i % 26));
  }
  auto result =
      run_program(talo_test::sibling_executable("noisy-tool.exe"), std::vector<std::string>{});
  ASSERT_TRUE(result) << format_chain(result.error());
  EXPECT_EQ(result->exit_code, 7u);
  EXPECT_EQ(result->standard_output.size(), expected_out.size());
  EXPECT_TRUE(result->standard_output == expected_out);
  EXPECT_EQ(result->standard_error.size(), expected_err.size());
  EXPECT_TRUE(result->standard_error == expected_err);
}

TEST(ToolRunner, AMissingToolFailsWithTheSystemError) {
  auto result = system_tool_runner().run("no-such-tool-here", {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().os_code(), 2u) << format_chain(result.error());
}

}  // namespace
}  // namespace talo
