// The installed build as the app root keeps it, beside the journal in its inbox.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "records/json_records.h"

namespace brisvane {

// A dot-name, like the lock and the journal: no package may write into the inbox, and the scan
// lists only ZIP files, so only the agent writes this file. Its bytes are those of the state
// folder's installed-build.json (format_installed_build).
inline constexpr std::string_view APP_ROOT_BUILD_FILE_NAME = ".update-agent.installed-build.json";

// The record's path in the app root's inbox.
std::filesystem::path app_root_build_path(const std::filesystem::path& inbox);

// The installed build recorded in `inbox`; nothing when no record is there. Fails with the
// read's error (a FIFO, socket or device: "not a regular file"; more than 64 KiB: "the file is
// larger than 65536 bytes") or the parser's.
Result<std::optional<InstalledBuild>> read_app_root_build(const std::filesystem::path& inbox);

// Replaces the record in `inbox` by that of `manifest`, durably (replace_file_durably). When
// that fails, the earlier record is deleted, so that it never stands for the build now
// installed, and the write's error is returned.
Status write_app_root_build(const std::filesystem::path& inbox, const UpdateManifest& manifest,
                            std::uint64_t updated_at_millis);

}  // namespace brisvane
