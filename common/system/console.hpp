// Writing the programs' text (UTF-8) to standard output and standard error. On a Windows
// console the text is written as UTF-16, so that characters outside ASCII show correctly
// whatever the console's code page; redirected output gets the UTF-8 bytes.
#pragma once

#include <string_view>

namespace talo {

void write_stdout(std::string_view utf8);
void write_stderr(std::string_view utf8);

}  // namespace talo
