// Quoting of argument lists into one Windows command line, read back by the C runtime's rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brisvane {

// One argument written so that CommandLineToArgvW and the Microsoft C runtime read it back
// unchanged: left bare unless it is empty or holds a space, tab or double quote; otherwise
// enclosed in double quotes, with each quote escaped and the backslashes before a quote or
// before the closing quote doubled. UTF-8 in and out; cannot fail.
std::string quote_windows_argument(std::string_view argument);

// The program in double quotes (not escaped: a Windows file name holds no quote), then each
// argument quoted as above, separated by single spaces. Cannot fail.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& arguments);

}  // namespace brisvane
