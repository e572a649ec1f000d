/*
 * Checks parse_cli by giving it argument lists that look like a real command line and inspecting
 * the variant it returns. A Cli result holds the optional command word and the optional config
 * path. A CliExit result holds the exit code and the text meant for standard output and standard
 * error, and is returned for help and for rejected input. The tests cover the accepted words and
 * each spelling of the config option, config text that is not Unicode, rejections with code 2, and
 * the general and per-command help text.
 */
#include "updater/src/cli.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vector>

#include "common/files/path_text.hpp"
#include "common/text/utf8.hpp"
#include "tests/support/native_text.hpp"

namespace talo_updater {
namespace {

// Prepends a program path in the argv[0] position, so each case lists only the user's arguments,
// then converts the UTF-8 strings to native argument form before parsing.
std::variant<Cli, CliExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "C:\\Talo\\bin\\talo-updater.exe");
  return parse_cli(talo_test::native_args(args));
}

TEST(Cli, AcceptsTheCommandWords) {
  // A nullopt command means no command word was given, as with no arguments or with only "-c
  // only.toml". A nullopt config means the option was absent.
  struct Case {
    std::vector<std::string> args;
    std::optional<CliCommand> command;
    std::optional<std::string> config;
  } cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{"run"}, CliCommand::Run, std::nullopt},
      {{"install"}, CliCommand::Install, std::nullopt},
      {{"uninstall"}, CliCommand::Uninstall, std::nullopt},
      {{"start"}, CliCommand::Start, std::nullopt},
      {{"stop"}, CliCommand::Stop, std::nullopt},
      {{"status"}, CliCommand::Status, std::nullopt},
      {{"check"}, CliCommand::Check, std::nullopt},
      {{"service"}, CliCommand::Service, std::nullopt},
      {{"-c", "my.toml", "check"}, CliCommand::Check, "my.toml"},
      {{"--config", "C:\\x y\\agent.toml", "run"}, CliCommand::Run, "C:\\x y\\agent.toml"},
      {{"--config=rel/a.toml", "install"}, CliCommand::Install, "rel/a.toml"},
      {{"-c", "only.toml"}, std::nullopt, "only.toml"},
      {{"-c", "caf\xc3\xa9.toml", "check"}, CliCommand::Check, "caf\xc3\xa9.toml"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    // On failure, the refusal's standard error text is printed to show why the parser turned the
    // case down.
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << testing::PrintToString(c.args) << "\n"
                                                     << std::get<CliExit>(parsed).standard_error;
    const Cli& cli = std::get<Cli>(parsed);
    EXPECT_EQ(cli.command, c.command) << testing::PrintToString(c.args);
    // This is an ASSERT rather than an EXPECT because the next lines dereference the config when
    // the case expects one.
    ASSERT_EQ(cli.config.has_value(), c.config.has_value()) << testing::PrintToString(c.args);
    if (c.config) {
      // Compares the path as UTF-8 text, so the attached "--config=rel/a.toml" form must yield
      // exactly the text after the equals sign.
      EXPECT_EQ(talo::path_to_utf8(*cli.config), *c.config);
    }
  }
}

// A --config value that is not Unicode (an unpaired surrogate on Windows) reaches the path
// unit for unit, in each spelling of the option.
TEST(Cli, ConfigKeepsTextThatIsNotUnicode) {
  // The unpaired unit appears twice, so it has to survive in the middle of the path and not only
  // at one spot.
  const std::string odd =
      fmt::format("C:\\T{}lo\\agent{}.toml", talo_test::kUnpaired, talo_test::kUnpaired);
  const talo::NativeString expected = talo_test::native(odd);
  // Guards the test's premise: if the native conversion had produced valid Unicode, the loop below
  // would prove nothing.
  ASSERT_FALSE(talo::is_unicode(expected));
  // Four spellings are tried: a separate -c value, --config with no command word, --config=value,
  // and a value attached directly to -c.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-c", odd, "check"}, {"--config", odd}, {"--config=" + odd, "run"}, {"-c" + odd}}) {
    auto parsed = parse(args);
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << std::get<CliExit>(parsed).standard_error;
    const Cli& cli = std::get<Cli>(parsed);
    ASSERT_TRUE(cli.config.has_value());
    // The comparison is made on native units because the point is that no conversion changed them.
    // quoted_path only formats the failure message.
    EXPECT_TRUE(cli.config->native() == expected) << talo::quoted_path(*cli.config);
  }
}

// The parser's message about an argument that is not Unicode is still UTF-8.
TEST(Cli, RejectionOfTextThatIsNotUnicodeIsUtf8) {
  auto parsed = parse({fmt::format("bo{}gus", talo_test::kUnpaired)});
  ASSERT_TRUE(std::holds_alternative<CliExit>(parsed));
  const CliExit& exit = std::get<CliExit>(parsed);
  EXPECT_EQ(exit.code, 2);
  EXPECT_TRUE(talo::is_valid_utf8(exit.standard_error)) << exit.standard_error;
  // The message must contain the word's readable start followed by the bytes the test expects
  // where the unpaired unit stood.
  EXPECT_NE(exit.standard_error.find("bo\xEF\xBF\xBD"), std::string::npos) << exit.standard_error;
}

TEST(Cli, RejectsWithExitCodeTwo) {
  // Every case here is refused. They include an option placed after the command word, version
  // flags, an unknown word, a repeated -c, -c with no value, an extra argument, two command words,
  // an unknown option, and help for an unknown word.
  const std::vector<std::vector<std::string>> cases = {
      {"check", "--config", "a.toml"},  // the option belongs before the command word
      {"check", "-c", "a.toml"},
      {"--version"},
      {"-V"},
      {"bogus"},
      {"-c", "a", "-c", "b", "check"},
      {"-c"},
      {"check", "extra"},
      {"run", "check"},
      {"--unknown", "run"},
      {"help", "bogus"},
  };
  for (const auto& args : cases) {
    auto parsed = parse(args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(parsed)) << testing::PrintToString(args);
    const CliExit& exit = std::get<CliExit>(parsed);
    EXPECT_EQ(exit.code, 2) << testing::PrintToString(args);
    // Errors must go only to standard error, never to standard output.
    EXPECT_TRUE(exit.standard_output.empty());
    EXPECT_FALSE(exit.standard_error.empty());
  }
}

TEST(Cli, HelpListsTheWordsButNotService) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"help"}}) {
    auto parsed = parse(args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(parsed)) << testing::PrintToString(args);
    const CliExit& exit = std::get<CliExit>(parsed);
    EXPECT_EQ(exit.code, 0);
    const std::string& text = exit.standard_output;
    EXPECT_NE(text.find("Talo Zyr Updater \xe2\x80\x94 watchdog and auto-updater for TaloAgent"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("talo-updater.exe"), std::string::npos) << text;
    for (const char* word : {"run", "install", "uninstall", "start", "stop", "status", "check",
                             "help", "-c,--config", "CONFIG", "Path to the configuration file"}) {
      EXPECT_NE(text.find(word), std::string::npos) << word << "\n" << text;
    }
    // The trailing space makes the check match a listed entry, not the word appearing inside other
    // help text.
    EXPECT_EQ(text.find("service "), std::string::npos) << text;
    EXPECT_EQ(text.find("Internal: called by Windows Service Control Manager"), std::string::npos);
  }
}

TEST(Cli, HelpOfACommandWord) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"help", "check"}, {"check", "--help"}}) {
    auto parsed = parse(args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(parsed)) << testing::PrintToString(args);
    const CliExit& exit = std::get<CliExit>(parsed);
    EXPECT_EQ(exit.code, 0);
    EXPECT_NE(exit.standard_output.find("One-shot update check (prints info, does not apply)"),
              std::string::npos)
        << exit.standard_output;
  }
}

}  // namespace
}  // namespace talo_updater
