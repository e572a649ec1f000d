// The names of the update staging area `<data_dir>\updates`: one directory per downloaded
// release (`<version>\<archive file name>` and `<version>\extracted`), the backup of the
// installation, and the files recording the installed version and the last update's outcome.
#pragma once

#include <string_view>

namespace talo_updater {

inline constexpr std::string_view kUpdatesDirName = "updates";
inline constexpr std::string_view kExtractedDirName = "extracted";
inline constexpr std::string_view kBackupDirName = "backup";
inline constexpr std::string_view kCurrentVersionFileName = "current-version.txt";
inline constexpr std::string_view UPDATE_RESULT_FILE_NAME = "last-update-result.json";

}  // namespace talo_updater
