// A minimal application that lets the Brisvane update agent update it, in C++17 with
// brisvane_app.hpp. It behaves as the C example of docs/integration.md: its start-up is one
// check, that its data file data/app.dat can be opened; a new version whose start fails that
// check refuses its start, and the agent puts the previous version back.
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "brisvane_app.hpp"

namespace {

// Nothing when the application works, else the reason.
std::optional<std::string> start_application(const std::string& app_root) {
  std::ifstream data(app_root + "/data/app.dat", std::ios::binary);
  if (!data) return "cannot open data/app.dat";
  return std::nullopt;
}

void show_last_update() {
  if (auto last = brisvane_app::read_last_result()) {
    std::printf("last update: %s %s: %s\n", last->status.c_str(), last->version.value_or("-").c_str(),
                last->message.c_str());
  }
  if (auto outcome = brisvane_app::read_last_outcome()) {
    std::printf("outcome: %s: %s\n", brisvane_app::reason_name(outcome->reason).c_str(), outcome->detail.c_str());
  }
  if (auto build = brisvane_app::read_installed_build()) std::printf("installed build: %s\n", build->version.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const auto app_root = brisvane_app::find_app_root();
  if (!app_root) {
    std::fprintf(stderr, "no app root: %s\n", app_root.error().message.c_str());
    return 1;
  }

  if (brisvane_app::confirmation_pending()) {
    if (auto problem = start_application(*app_root)) {
      (void)brisvane_app::report_failed(*problem);
      return 1;
    }
    if (auto failed = brisvane_app::report_healthy()) {
      std::fprintf(stderr, "cannot confirm the start: %s\n", failed.message.c_str());
    }
    std::printf("running the new version\n");
    show_last_update();
    return 0;
  }

  const bool skip_update = argc > 1 && std::string(argv[1]) == "--skip-update-once";
  const auto waiting = brisvane_app::update_waiting(*app_root);
  if (!skip_update && waiting && *waiting != BRISVANE_NOTHING_WAITS) {
    if (auto pid = brisvane_app::start_agent(*app_root)) {
      std::printf("started the update agent (pid %u); exiting\n", static_cast<unsigned>(*pid));
      return 0;
    } else {
      std::fprintf(stderr, "cannot start the update agent: %s\n", pid.error().message.c_str());
    }
  }

  if (auto problem = start_application(*app_root)) {
    std::fprintf(stderr, "%s\n", problem->c_str());
    return 1;
  }
  std::printf("running\n");
  show_last_update();
  return 0;
}
