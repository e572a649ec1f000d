// zip_extract ARCHIVE DEST: extracts ARCHIVE below DEST with the extraction both programs use,
// in the updater's words. Exits 0 on success; on failure prints the error with its whole chain
// to standard error and exits 1.
#include "common/archive/zip_extract.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "common/files/path_text.hpp"
#include "updater/src/update/updater_extract.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: zip_extract ARCHIVE DEST\n", stderr);
    return 2;
  }
  auto r = talo::extract_zip(talo::path_from_utf8(argv[1]), talo::path_from_utf8(argv[2]),
                             talo_updater::kUpdateArchiveTexts);
  if (!r) {
    fmt::print(stderr, "{:#}\n", r.error());
    return 1;
  }
  return 0;
}
