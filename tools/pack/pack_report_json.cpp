// The JSON objects brisvane-pack writes on standard output with --json.
#include "pack/pack_report_json.h"

#include "platform/path_text.h"
#include "records/json_writer.h"

namespace brisvane {

namespace {

// The facts build and verify both report, as the first keys of their objects.
struct PackageFacts {
  // The text members own their strings, because the callers fill them with temporaries made by
  // path_to_text and similar calls.
  std::string package;
  // A build always fills this; a check leaves it empty when the package has no sidecar.
  std::optional<std::string> sidecar;
  // Refers to the caller's summary and is not copied, so a PackageFacts must not outlive that
  // summary. Both callers pass a temporary that ends with the call.
  const UpdateManifest& manifest;
  std::uint64_t payload_bytes;
  std::uint64_t package_bytes;
  std::string package_sha256;
  std::optional<std::string> signature;
  std::optional<std::string> signature_key_id;
};

// Writes keys into an object the caller has already opened and will close, so that build and
// verify can add their own keys after these. Absent values are written as null, never left out, so
// the set of keys stays the same.
void write_package_facts(JsonPrettyWriter& json, const PackageFacts& facts) {
  const UpdateManifest& m = facts.manifest;
  json.key("package");
  json.string_value(facts.package);
  json.key("sidecar");
  json.string_or_null(facts.sidecar);
  json.key("product");
  json.string_value(m.product);
  json.key("channel");
  json.string_value(m.channel);
  json.key("arch");
  json.string_value(m.arch);
  json.key("version");
  json.string_value(m.version);
  json.key("buildId");
  json.unsigned_or_null(m.build_id);
  json.key("createdAt");
  json.string_or_null(m.created_at);
  json.key("fileCount");
  // Counts the manifest's inventory, not ZIP entries: in a delta, files taken unchanged or patched
  // count too.
  json.unsigned_value(m.files.size());
  json.key("payloadBytes");
  json.unsigned_value(facts.payload_bytes);
  json.key("packageBytes");
  json.unsigned_value(facts.package_bytes);
  json.key("packageSha256");
  json.string_value(facts.package_sha256);
  json.key("signature");
  json.string_or_null(facts.signature);
  json.key("signatureKeyId");
  json.string_or_null(facts.signature_key_id);
  json.key("delete");
  // An empty delete list gives an empty array, not null.
  json.begin_array();
  for (const std::string& path : m.delete_paths) json.string_value(path);
  json.end_array();
}

// Keeps "no path" as nullopt, which string_or_null then writes as null.
std::optional<std::string> optional_path_text(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  return path_to_text(*path);
}

std::optional<std::string> optional_key_id_text(const std::optional<KeyId>& id) {
  if (!id) return std::nullopt;
  return key_id_text(*id);
}

}  // namespace

std::string build_report_json(const BuildSummary& summary) {
  JsonPrettyWriter json;
  json.begin_object();
  // The values are matched to PackageFacts by position. The two sizes are neighbours of one type,
  // payload first, so swapping them would still compile.
  write_package_facts(json, {path_to_text(summary.package), path_to_text(summary.sidecar), summary.manifest,
                             summary.payload_bytes, summary.package_size, summary.package_sha256,
                             optional_path_text(summary.signature), optional_key_id_text(summary.signing_key_id)});
  json.key("delta");
  // build_package sets this whenever a base was requested, so a delta in which no file was patched
  // still gives an object.
  if (!summary.delta) {
    json.null_value();
  } else {
    const DeltaSummary& d = *summary.delta;
    json.begin_object();
    json.key("baseVersion");
    json.string_value(d.base.version);
    json.key("baseBuildId");
    json.unsigned_or_null(d.base.build_id);
    json.key("patchFolder");
    json.string_value(d.patch_folder);
    // The array's order is the order of the keys. Each payload file falls into exactly one of
    // unchanged, patched or whole: with 10 files, 6 unchanged and 3 patched, whole is 1.
    // "patchedBytes" adds up the new files' full sizes and "patchBytes" their patches: a 5000-byte
    // file with a 300-byte patch adds 5000 and 300.
    const std::pair<const char*, std::uint64_t> counts[] = {
        {"unchanged", d.unchanged}, {"unchangedBytes", d.unchanged_bytes}, {"patched", d.patched},
        {"patchedBytes", d.patched_bytes}, {"patchBytes", d.patch_bytes}, {"whole", d.whole},
        {"wholeBytes", d.whole_bytes}};
    for (const auto& [key, value] : counts) {
      json.key(key);
      json.unsigned_value(value);
    }
    json.end_object();
  }
  json.end_object();
  return json.text();
}

std::string verify_report_json(const VerifyRequest& request, const VerifySummary& summary) {
  JsonPrettyWriter json;
  json.begin_object();
  write_package_facts(json, {path_to_text(request.package), optional_path_text(summary.sidecar), summary.manifest,
                             summary.payload_bytes, summary.package_size, summary.package_sha256.value_or(""),
                             optional_path_text(summary.signature), optional_key_id_text(summary.signing_key_id)});
  json.key("manifestEntry");
  json.string_value(relative_path_text(summary.manifest_entry));
  json.key("entries");
  json.begin_object();
  // Nothing is sorted here: the keys come out in the order in which the summary's container yields
  // them.
  for (const auto& [method, count] : summary.methods) {
    json.key(method);
    json.unsigned_value(count);
  }
  json.end_object();
  json.key("appDir");
  json.string_or_null(optional_path_text(request.app_dir));
  json.key("installedVersion");
  // The explicit optional gives both branches one type; a plain string and nullopt have none in
  // common.
  json.string_or_null(summary.installed ? std::optional<std::string>(summary.installed->version) : std::nullopt);
  json.end_object();
  return json.text();
}

std::string feed_report_json(const FeedSummary& summary) {
  const ReleaseFeed& feed = summary.feed;
  JsonPrettyWriter json;
  json.begin_object();
  json.key("feed");
  json.string_value(path_to_text(summary.output));
  json.key("feedBytes");
  json.unsigned_value(summary.feed_bytes);
  json.key("feedSha256");
  json.string_value(summary.feed_sha256);
  json.key("signature");
  json.string_or_null(optional_path_text(summary.signature));
  json.key("signatureKeyId");
  json.string_or_null(optional_key_id_text(summary.signing_key_id));
  // Pointers spare copying the texts; they stay valid because `feed` refers to the caller's
  // summary.
  for (const auto& [key, text] : {std::pair{"product", &feed.product}, std::pair{"channel", &feed.channel},
                                  std::pair{"arch", &feed.arch}}) {
    json.key(key);
    json.string_value(*text);
  }
  json.key("sequence");
  json.unsigned_value(feed.sequence);
  json.key("expiresAt");
  // Written as a number, unlike "createdAt" in the package reports, which is text.
  json.unsigned_value(feed.expires_at);
  json.key("releases");
  json.begin_array();
  // Releases and their packages keep the feed's own order, so any ordering must be done before
  // this call.
  for (const FeedRelease& release : feed.releases) {
    json.begin_object();
    json.key("version");
    json.string_value(release.version);
    json.key("buildId");
    json.unsigned_or_null(release.build_id);
    json.key("rollout");
    json.unsigned_value(release.rollout_percent);
    json.key("packages");
    json.begin_array();
    for (const FeedPackage& package : release.packages) json.string_value(package.url);
    json.end_array();
    json.end_object();
  }
  json.end_array();
  json.end_object();
  return json.text();
}

// None of the other reports has a top-level "error" key, so its presence alone marks a failure.
std::string error_report_json(std::string_view message) {
  JsonPrettyWriter json;
  json.begin_object();
  json.key("error");
  json.string_value(message);
  json.end_object();
  return json.text();
}

}  // namespace brisvane
