// The brisvane-pack command line: subcommands, options, help texts and exit codes.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "signature/key_pair.h"

namespace brisvane {

inline constexpr int PACK_EXIT_OK = 0;
inline constexpr int PACK_EXIT_FAILED = 1;       // the build or the check failed
inline constexpr int PACK_EXIT_USAGE = 2;        // the command line was wrong
inline constexpr int PACK_EXIT_INTERRUPTED = 130;

// Runs one brisvane-pack command (`args` without the program name). Results go to `out`,
// errors to `err` as "brisvane-pack: {message}", progress to `err` when `show_progress` (the
// caller decides whether that stream is a terminal). With --json, `out` receives one JSON
// object, {"error": message} for a failure. keygen encrypts a secret key under `hardness`: the
// program always passes minisign's own limits (the default); tests pass cheap ones. Returns
// the process exit code.
int run_pack_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool show_progress,
                 const PasswordHardness& hardness = {});

}  // namespace brisvane
