// The body of the `check` command: a one-shot update check that prints what it finds and
// applies nothing.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <string_view>

#include "updater/src/config/config.hpp"
#include "updater/src/update/update_check.hpp"

namespace talo_updater {

// Asks the sources as the update check does and writes the report through `write`, one
// line-feed-ended line each, its values from the 18th column: the installed and the latest
// version texts, the source ("manifest" or "github"), the manifest URL when one is
// configured, and the status (with the download size when an update is available). When the
// releases API fails too, writes only "Failed to check for updates: {}" with its outermost
// message. The versions are cut at talo::kMaxShownVersionBytes and every value at
// talo::kMaxShownValueBytes (talo::cut_text), then written with their control characters
// escaped. Never fails and logs nothing.
asio::awaitable<void> run_check_command(const UpdaterConfig& config, const ReleaseSources& sources,
                                        const std::function<void(std::string_view)>& write);

}  // namespace talo_updater
