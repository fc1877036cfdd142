// Stand-in for tasklist: answers the one query the agent asks, /FI "PID eq N" /FO CSV /NH,
// with the row or the message that tasklist prints on Windows (exit code 0 either way).
#include "standin_common.h"

int wmain() {
  standin::record_command_line();
  std::vector<std::wstring> args = standin::arguments();
  std::uint32_t pid = 0;
  if (args.size() != 5 || args[0] != L"/FI" || args[1].rfind(L"PID eq ", 0) != 0 ||
      !standin::parse_pid(args[1].substr(7), pid) || args[2] != L"/FO" || args[3] != L"CSV" || args[4] != L"/NH") {
    standin::write_to(STD_ERROR_HANDLE, "ERROR: Invalid argument/option.\r\n");
    return 1;
  }
  for (const standin::ProcessInfo& process : standin::list_processes()) {
    if (process.pid != pid) continue;
    standin::write_to(STD_OUTPUT_HANDLE, "\"" + standin::to_utf8(process.name) + "\",\"" + std::to_string(pid) +
                                             "\",\"Console\",\"1\",\"10,240 K\"\r\n");
    return 0;
  }
  standin::write_to(STD_OUTPUT_HANDLE, "INFO: No tasks are running which match the specified criteria.\r\n");
  return 0;
}
