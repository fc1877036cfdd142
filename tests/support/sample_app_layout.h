// The sample app as an app root's launcher, laid out as a real installation holds it: the
// program, the library it loads and its data file; and the stop of whatever still runs from
// an app root when a test ends.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "support/package_builder.h"

namespace brisvane::testing {

// The program and the library of the sample app as the build made them; the library's name
// in an app root.
std::filesystem::path sample_app_program();
std::filesystem::path sample_plugin_library();
std::string sample_plugin_name();

// What a version of the app carries for its launcher `launcher`: the sample app under that
// name and its plugin library beside it.
std::vector<PackageFile> sample_app_files(std::string_view launcher);

// Puts the sample app into `app_root` as `launcher` (executable), with its plugin library and
// its data file. Aborts the test binary when a file cannot be written.
void install_sample_app(const std::filesystem::path& app_root, std::string_view launcher);

// Ends every process that runs a program from below `folder` (the app a test started keeps
// running, as an installed app does; a process being stopped may have started another) and
// looks again until none is left or 10 seconds have passed, so nothing outlives the test to
// write into its removed folder, and the folder can be removed: a running program cannot be
// deleted on Windows. Does nothing when the folder is gone.
void stop_processes_under(const std::filesystem::path& folder);

}  // namespace brisvane::testing
