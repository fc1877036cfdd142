// Entry point of brisvane-pack, the release tool that builds and checks update packages.
#include <iostream>

#include "pack/interrupt.h"
#include "pack/pack_cli.h"
#include "platform/console.h"
#include "platform/program_args.h"

int main(int argc, char** argv) {
  brisvane::install_interrupt_handler();
  return brisvane::run_pack_cli(brisvane::program_arguments(argc, argv), std::cout, std::cerr,
                                brisvane::stderr_is_terminal());
}
