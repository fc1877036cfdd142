// The previous release a delta package is built against: its folder, or its full package unpacked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "pack/progress_meter.h"
#include "pack/source_tree.h"
#include "records/json_records.h"

namespace brisvane {

// Where the base comes from, as given on the command line.
struct BaseSource {
  std::filesystem::path path;             // a folder, or a full package (".zip")
  std::optional<std::uint64_t> build_id;  // the folder's build; for a package, its manifest's
};

// One file of the base, found by the path key of its inventory path.
struct BaseFile {
  SourceFile file;
  std::optional<std::string> sha256;  // known for a package (proved on extraction)
};

// The base unpacked and listed. A package is extracted into a temporary folder that lives as
// long as this object.
class BaseRelease {
 public:
  BaseRelease() = default;
  BaseRelease(BaseRelease&& other) noexcept;
  BaseRelease& operator=(BaseRelease&& other) noexcept;
  BaseRelease(const BaseRelease&) = delete;
  BaseRelease& operator=(const BaseRelease&) = delete;
  ~BaseRelease();

  // What a delta built against it names as its base.
  DeltaBase base;
  // The base's app-product.json: the marker the agent validates the delta against.
  ProductMarker marker;
  std::filesystem::path root;
  std::unordered_map<std::string, BaseFile> files;  // by path key

  // The base file at `path` (compared by path key), or nothing.
  const BaseFile* find(const std::string& path) const;

  // The paths of all its files, as spelt in the release, in any order.
  std::vector<std::string> paths() const;

 private:
  friend Result<BaseRelease> load_base_release(const BaseSource& base_source, ProgressMeter& progress,
                                               std::string_view role);
  std::filesystem::path temporary_;  // removed on destruction when set
};

// Loads the base. A folder gives its version from its app-product.json and its build from
// `base_source.build_id`. A package must be a full one that passes the agent's own manifest rules; it
// is extracted and proved with the agent's extraction ("extracting {role}" on `progress`), and
// gives its manifest's version and buildId. `role` names the release in messages ("base" for a
// delta's, "previous release" for the one a full package lists the dropped files of). Fails with
// "the {role} {path} is neither a folder nor a package", "the {role} {path} is a delta
// package; give the previous release's full package or folder", "--base-build-id {n} differs
// from the base package's buildId {m}", "the {role} {path}: {marker or extraction error}", or
// the agent's own message.
Result<BaseRelease> load_base_release(const BaseSource& base_source, ProgressMeter& progress,
                                      std::string_view role = "base");

}  // namespace brisvane
