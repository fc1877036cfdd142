// Starting the application again after a failed run, so the user is never left without it.
#pragma once

#include "run/agent_args.h"
#include "transaction/launch_health.h"

namespace brisvane {


// Starts the app marker's launcher (or `launcher_exe` when the marker cannot be read) in the
// app root with the single argument "--skip-update-once", without waiting. Silent: an unsafe
// name, a missing file or a failed start does nothing.
void restart_app_after_failure(const AgentArgs& args);

}  // namespace brisvane
