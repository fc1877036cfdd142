// The command-line arguments of this process, read from the wide command line.
#include "platform/program_args.h"

#include "platform/win32/wide_text.h"

#include <shellapi.h>  // after windows.h, which it needs

namespace brisvane {

std::vector<std::string> program_arguments(int, char**) {
  // The narrow argv of a wide-character program is in the ANSI code page and loses text;
  // the wide command line holds the arguments exactly as the starting process passed them.
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(win32::from_wide(wide[i]));
  LocalFree(wide);
  return arguments;
}

}  // namespace brisvane
