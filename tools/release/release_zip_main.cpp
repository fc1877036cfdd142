// Entry point of brisvane-release-zip: writes the release archive of named files and its sidecar.
#include <iostream>

#include "platform/program_args.h"
#include "release/release_archive.h"

int main(int argc, char** argv) {
  return brisvane::run_release_zip_cli(brisvane::program_arguments(argc, argv), std::cout, std::cerr);
}
