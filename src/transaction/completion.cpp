// Closing a confirmed update: the installed-build record and the removal of superseded packages.
#include "transaction/completion.h"

#include "base/atomic_write.h"
#include "base/path_ops.h"
#include "base/version.h"
#include "intake/inbox.h"
#include "intake/manifest_reader.h"
#include "intake/package_check.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "records/agent_log.h"
#include "records/app_root_build.h"
#include "records/json_writer.h"
#include "records/state_dir.h"

namespace brisvane {

void write_installed_build(const UpdateManifest& manifest) {
  // Whole seconds only: the record's time is a millisecond count that is a multiple of 1000.
  std::string bytes = format_installed_build(manifest, wall_clock_seconds() * 1000);
  std::filesystem::path target = state_dir() / INSTALLED_BUILD_FILE_NAME;
  if (!create_folders(target.parent_path())) return;
  (void)replace_file_contents(target, bytes);
}

void record_installed_build(const std::filesystem::path& inbox, const UpdateManifest& manifest) {
  if (Status written = write_app_root_build(inbox, manifest, wall_clock_seconds() * 1000); !written) {
    append_log("[cleanup] cannot record the installed build in " + path_to_text(app_root_build_path(inbox)) + ": " +
               written.error().message);
  }
  write_installed_build(manifest);
}

void complete_recovered_update(const std::filesystem::path& inbox, const ProductMarker& marker,
                               const TransactionJournal& journal) {
  UpdateManifest installed;
  installed.product = marker.product;
  installed.channel = marker.channel;
  installed.arch = marker.arch;
  installed.version = marker.version;
  if (journal.build) {
    installed.build_id = journal.build->build_id;
    installed.created_at = journal.build->created_at;
    record_installed_build(inbox, installed);
  } else {
    // A record of an earlier build would stand for this one: none is better.
    (void)delete_file(app_root_build_path(inbox));
    append_log("[recovery] the journal names no build of " + marker.version + ": the installed build is unknown");
  }
  remove_superseded_packages(inbox, installed);
}

bool is_superseded_by(const UpdateManifest& package, const UpdateManifest& installed) {
  if (package.product != installed.product || package.channel != installed.channel) return false;
  if (normalize_arch(package.arch) != normalize_arch(installed.arch)) return false;
  auto order = compare_versions(package.version, installed.version);
  if (order != 0) return order < 0;
  return package.build_id.value_or(0) <= installed.build_id.value_or(0);
}

void remove_superseded_packages(const std::filesystem::path& inbox, const UpdateManifest& installed) {
  auto packages = list_inbox_packages(inbox);
  if (!packages) return;
  for (const std::filesystem::path& package : *packages) {
    auto candidate = read_package_manifest(package);
    if (!candidate || !is_superseded_by(candidate->manifest, installed)) continue;
    const Status removed = delete_file(package);
    const std::filesystem::path sidecar = with_suffix(package, SIDECAR_SUFFIX);
    const Status sidecar_removed = delete_file(sidecar);
    (void)delete_file(with_suffix(package, SIGNATURE_SUFFIX));
    if (removed) {
      append_log("[cleanup] removed superseded package " + path_to_text(package));
    } else {
      append_log("[cleanup] failed to remove superseded package " + path_to_text(package) + ": " +
                 removed.error().message);
    }
    // A package need not have a sidecar: only one that is still there failed to go.
    if (!sidecar_removed && sidecar_removed.error().kind != ErrorKind::NotFound) {
      append_log("[cleanup] failed to remove checksum sidecar " + path_to_text(sidecar) + ": " +
                 sidecar_removed.error().message);
    }
  }
}

}  // namespace brisvane
