// Entry point of brisvane-sample-app, the demo and test application of the update agent.
#include <iostream>

#include "platform/environment.h"
#include "platform/program_args.h"
#include "sample_app/sample_app.h"

int main(int argc, char** argv) {
  using namespace brisvane;
  SampleAppContext context;
  context.program = current_executable();
  context.pid = current_pid();
  context.args = program_arguments(argc, argv);
  context.health_file = get_env("BRISVANE_UPDATE_HEALTH_FILE");
  context.update_version = get_env("BRISVANE_UPDATE_VERSION");
  return run_sample_app(context, std::cout, std::cerr);
}
