/*
 * Turns the process's native argument list into either an Args value or a parser exit such as help
 * or a refusal. A CLI11 app collects each option as encoded text into a local string, and every
 * option may appear at most once. Once talo::run_parser lets parsing through, only options that
 * were actually given (count() > 0) overwrite the defaults that Args already holds. Paths are then
 * decoded back to native form, and the service name must decode to Unicode. Timeout and delay must
 * be plain unsigned decimals; these checks run after parsing and are refused through
 * talo::parser_refusal.
 */
#include "update-helper/src/args.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <optional>

#include "common/command_line_parser.hpp"

namespace talo_helper {
namespace {

constexpr const char* kAbout = "Autonomous talo-agent updater";

// Returns the unsigned decimal number `text` (digits only), or nothing.
std::optional<std::uint64_t> unsigned_number(const std::string& text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  // Requiring a leading digit makes the text start with a digit, so input such as "+5" or " 5" is
  // refused. Empty text is refused too, so "" never becomes 0.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  auto [at, ec] = std::from_chars(text.data(), end, value);
  // The error code catches values above 2^64-1, such as "18446744073709551616". The end check
  // refuses trailing text, so "10s" stops at 's' and is rejected.
  if (ec != std::errc() || at != end) return std::nullopt;
  return value;
}

// Decodes the parser's string form back into the native text, so the path keeps every unit of the
// original argument.
std::filesystem::path native_path(const std::string& encoded) {
  return std::filesystem::path(talo::decode_native(encoded));
}

}  // namespace

std::variant<Args, ArgsExit> parse_args(std::span<const talo::NativeString> args) {
  CLI::App app{kAbout, "talo-update-helper"};
  // With extras disallowed, any argument that no option claims makes parsing fail instead of being
  // silently kept.
  app.allow_extras(false);
  app.positionals_at_end(false);

  // Paths pass through the parser in the form that keeps every unit of the native text.
  std::string install_dir, staging, backup, work_dir, service_name;
  bool download = false;
  std::string timeout, delay;
  // The Throw policy turns a repeated option, such as two --timeout values, into a parse error
  // rather than keeping one of them.
  auto once = CLI::MultiOptionPolicy::Throw;
  // default_str only feeds the help text. The value a missing option yields comes from the Args
  // field defaults, because the fields below are set only when count() > 0.
  CLI::Option* install_dir_option =
      app.add_option("--install-dir", install_dir, "Directory where the agent is installed")
          ->type_name("INSTALL_DIR")
          ->default_str("C:\\Talo\\bin")
          ->multi_option_policy(once);
  CLI::Option* staging_option =
      app.add_option("--staging", staging, "Directory containing already-extracted update files")
          ->type_name("STAGING")
          ->multi_option_policy(once);
  // Disabling flag override refuses a value attached to the flag, such as --download=false.
  app.add_flag("--download", download, "Download latest release from GitHub automatically")
      ->disable_flag_override()
      ->multi_option_policy(once);
  CLI::Option* backup_option =
      app.add_option("--backup", backup, "Directory for backing up current binaries")
          ->type_name("BACKUP")
          ->default_str("C:\\Talo\\data\\updates\\backup")
          ->multi_option_policy(once);
  CLI::Option* work_dir_option =
      app.add_option("--work-dir", work_dir, "Directory for downloads and extraction")
          ->type_name("WORK_DIR")
          ->default_str("C:\\Talo\\data\\updates")
          ->multi_option_policy(once);
  CLI::Option* service_option =
      app.add_option("--service-name", service_name, "Windows Service name")
          ->type_name("SERVICE_NAME")
          ->default_str("TaloAgent")
          ->multi_option_policy(once);
  CLI::Option* timeout_option =
      app.add_option("--timeout", timeout,
                     "Timeout in seconds to wait for the service to start after update")
          ->type_name("TIMEOUT")
          ->default_str(std::to_string(DEFAULT_TIMEOUT_SECS))
          ->multi_option_policy(once);
  CLI::Option* delay_option =
      app.add_option("--delay", delay,
                     "Initial delay in seconds before starting (gives caller time to return)")
          ->type_name("DELAY")
          ->default_str(std::to_string(DEFAULT_DELAY_SECS))
          ->multi_option_policy(once);

  // A help request or a rejected command line comes back as an exit and is returned unchanged.
  // Otherwise the local strings hold the texts that were given.
  if (auto exit = talo::run_parser(app, "talo-update-helper", args)) return *exit;

  Args out;
  if (install_dir_option->count() > 0) out.install_dir = native_path(install_dir);
  if (staging_option->count() > 0) out.staging = native_path(staging);
  out.download = download;
  if (backup_option->count() > 0) out.backup = native_path(backup);
  if (work_dir_option->count() > 0) out.work_dir = native_path(work_dir);
  if (service_option->count() > 0) {
    // The check runs on the decoded text, but the encoded string is what is stored.
    if (!talo::is_unicode(talo::decode_native(service_name))) {
      return talo::parser_refusal(
          fmt::format("invalid value '{}' for '--service-name <SERVICE_NAME>': not "
                      "valid Unicode text",
                      service_name));
    }
    out.service_name = service_name;
  }
  // Binds each numeric option to its text and its target field by reference, so that one loop
  // validates both options. The usage string names the option in the refusal.
  struct Number {
    const CLI::Option* option;
    const std::string& text;
    std::uint64_t& field;
    const char* usage;
  } numbers[] = {{timeout_option, timeout, out.timeout, "--timeout <TIMEOUT>"},
                 {delay_option, delay, out.delay, "--delay <DELAY>"}};
  for (const Number& n : numbers) {
    // An option that was not given keeps the field's default, 45 for timeout or 5 for delay.
    if (n.option->count() == 0) continue;
    auto value = unsigned_number(n.text);
    if (!value) {
      // For example, "--timeout 1e3" is refused with "invalid value '1e3' for '--timeout
      // <TIMEOUT>': not an unsigned decimal number".
      return talo::parser_refusal(fmt::format(
          "invalid value '{}' for '{}': not an unsigned decimal number", n.text, n.usage));
    }
    n.field = *value;
  }
  return out;
}

}  // namespace talo_helper
