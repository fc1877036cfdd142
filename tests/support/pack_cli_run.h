// brisvane-pack run in-process by the tests, its output kept.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "pack/pack_cli.h"
#include "support/package_signing.h"

namespace brisvane::testing {

struct CliRun {
  int exit_code;
  std::string out;
  std::string err;
};

// Runs brisvane-pack with `args`, without its progress lines; keygen encrypts under the cheap
// test hardness.
inline CliRun run_pack(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  const int code = run_pack_cli(args, out, err, /*show_progress=*/false, QUICK_HARDNESS);
  return {code, out.str(), err.str()};
}

}  // namespace brisvane::testing
