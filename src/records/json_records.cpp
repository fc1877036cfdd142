// Parsers and writers of the JSON records: field tables over the strict reader.
#include "records/json_records.h"

#include <array>
#include <bitset>
#include <cstddef>
#include <utility>

#include "records/json_reader.h"
#include "records/json_writer.h"

namespace brisvane {
namespace {

// What an absent key means: a failure, a value that is not given, or an empty list.
enum class WhenAbsent { kMissing, kNotGiven, kEmptyList };

// Only the object form consults `when_absent`, and read_keyed only tells kMissing from the rest:
// under kNotGiven or kEmptyList an absent key leaves the record's member as it was initialized. In
// the array form a value is needed at every position, whatever the rule says.
struct FieldRule {
  std::string_view key;
  WhenAbsent when_absent;
};

// A record's keys in table order and the function that reads the value of the index-th key.
template <typename Record, std::size_t N>
struct RecordShape {
  // Becomes part of the failure texts, as in "expected struct ManifestFile with 3 elements"; it is
  // never matched against the input.
  std::string_view name;
  // The order is a contract twice over: it is the order of values in the array form, and the index
  // found here is what `read_field` switches on. Moving or inserting a row means renumbering the
  // cases of that function too.
  std::array<FieldRule, N> fields;
  // Called with an index below N and the reader standing before the value. The functions below let
  // the last branch take whatever index is left over, so a row added without its own case is read
  // into that branch's member.
  JsonResult<void> (*read_field)(JsonReader&, std::size_t, Record&);
};

// T is deduced from both arguments, so the member and the read must agree exactly: a 32-bit member
// with read_u64 does not compile instead of being narrowed. The value has been read before the
// call; on failure `target` is left untouched and the reader's error passes on unchanged.
template <typename T>
JsonResult<void> store(T& target, JsonResult<T> value) {
  if (!value) return std::unexpected(std::move(value).error());
  target = std::move(*value);
  return {};
}

// A value that may be null: null leaves `target` not given.
template <typename T, typename ReadValue>
JsonResult<void> store_nullable(JsonReader& reader, std::optional<T>& target, ReadValue read_value) {
  // read_null takes nothing but white space when the value is not null, so `read_value` still
  // finds the whole value in front of it.
  ASSIGN_OR_RETURN(const bool is_null, reader.read_null());
  if (is_null) {
    target.reset();
    return {};
  }
  ASSIGN_OR_RETURN(T value, read_value());
  target = std::move(value);
  return {};
}

// Reads a whole list with `read_element` supplying one value per call. That may itself be
// read_record, which is how lists of records nest. Only a list is accepted, so a null here fails
// even where the key itself may be absent.
template <typename T, typename ReadElement>
JsonResult<void> store_list(JsonReader& reader, std::vector<T>& target, ReadElement read_element) {
  RETURN_IF_ERROR(reader.begin_list());
  // Gathered apart from `target`, which is replaced only after the closing bracket has been read;
  // a list that fails halfway leaves the member unchanged.
  std::vector<T> values;
  // The lambda is called on the spot and keeps the early returns of the macros inside it. Without
  // it a bad element would return from store_list directly and end_container would never run,
  // leaving a failure that has no offset without its position.
  JsonResult<void> body = [&]() -> JsonResult<void> {
    bool first = true;
    for (;;) {
      ASSIGN_OR_RETURN(const bool more, reader.next_element(first));
      if (!more) return {};
      ASSIGN_OR_RETURN(T value, read_element());
      values.push_back(std::move(value));
    }
  }();
  // Has to run on success and failure alike: it consumes the closing bracket that next_element
  // left in place, and returns the body's failure ahead of its own.
  RETURN_IF_ERROR(reader.end_container(JsonShape::kArray, std::move(body)));
  target = std::move(values);
  return {};
}

// The array form: every position in key order, optional ones included. Running out early fails
// with the number of values given.
template <typename Record, std::size_t N>
JsonResult<void> read_positional(JsonReader& reader, const RecordShape<Record, N>& shape, Record& record) {
  // Shared by all calls of next_element for this array, because the separating comma is expected
  // only from the second element on.
  bool first = true;
  for (std::size_t index = 0; index < N; ++index) {
    ASSIGN_OR_RETURN(const bool more, reader.next_element(first));
    if (more) {
      RETURN_IF_ERROR(shape.read_field(reader, index, record));
    } else {
      // The array `["a", 5]` read as a ManifestFile stops at index 2 and gives "invalid length 2,
      // expected struct ManifestFile with 3 elements". The offset stays empty for end_container to
      // fill in.
      return std::unexpected(JsonError{"invalid length " + std::to_string(index) + ", expected struct " +
                                           std::string(shape.name) + " with " + std::to_string(N) + " elements",
                                       std::nullopt});
    }
  }
  // Values beyond the N-th are not looked at here; the caller's end_container expects the closing
  // bracket at this point and fails on anything else.
  return {};
}

// The object form. Unknown keys are skipped with their values and may repeat; absent keys are
// checked in key order once the closing brace is reached.
template <typename Record, std::size_t N>
JsonResult<void> read_keyed(JsonReader& reader, const RecordShape<Record, N>& shape, Record& record) {
  // One bit per table row. It serves both the duplicate check during the loop and the search for
  // absent keys after it.
  std::bitset<N> seen;
  bool first = true;
  for (;;) {
    ASSIGN_OR_RETURN(const std::optional<std::string> key, reader.next_key(first));
    if (!key) break;
    std::size_t index = 0;
    while (index < N && shape.fields[index].key != *key) ++index;
    // The search ran off the table, so the key is unknown. Its value must still be well formed,
    // since skip_value reads through it to reach the next key.
    if (index == N) {
      RETURN_IF_ERROR(reader.read_colon());
      RETURN_IF_ERROR(reader.skip_value());
      continue;
    }
    // Checked before the colon and the value are read, so a repeated key fails whatever its second
    // value is, and the first value is not overwritten.
    if (seen[index]) return std::unexpected(JsonError{"duplicate field `" + *key + "`", std::nullopt});
    RETURN_IF_ERROR(reader.read_colon());
    RETURN_IF_ERROR(shape.read_field(reader, index, record));
    // Set only after the value was read; a failed read has already left the function, so a set bit
    // means that the member holds a value from the input.
    seen[index] = true;
  }
  // Only the first absent key in table order is reported. For a ManifestFile, `{"size":1}` gives
  // "missing field `path`" and says nothing of `sha256`.
  for (std::size_t index = 0; index < N; ++index) {
    if (!seen[index] && shape.fields[index].when_absent == WhenAbsent::kMissing) {
      return std::unexpected(
          JsonError{"missing field `" + std::string(shape.fields[index].key) + "`", std::nullopt});
    }
  }
  return {};
}

// Reads one record in either form: begin_record decides which, the matching body reader fills the
// members through the table, and end_container closes it. Nested records come back here through
// `read_field`, so each level closes its own brackets and places its own failures.
template <typename Record, std::size_t N>
JsonResult<Record> read_record(JsonReader& reader, const RecordShape<Record, N>& shape) {
  ASSIGN_OR_RETURN(const JsonShape form, reader.begin_record("struct " + std::string(shape.name)));
  // Value-initialized, because read_keyed never touches the members of absent optional keys; they
  // keep what they have here.
  Record record{};
  // The outcome is kept instead of returned at once, so that end_container sees it and can give a
  // position to a missing or duplicate field.
  JsonResult<void> body =
      form == JsonShape::kArray ? read_positional(reader, shape, record) : read_keyed(reader, shape, record);
  RETURN_IF_ERROR(reader.end_container(form, std::move(body)));
  return record;
}

// The entry point for a complete text: one record, then nothing but white space. Failures are
// turned into messages by the same reader that met them, since line and column are computed from
// its input and, for a failure without offset, from its current position.
template <typename Record, std::size_t N>
Result<Record> parse_whole(std::string_view bytes, const RecordShape<Record, N>& shape) {
  JsonReader reader(bytes);
  JsonResult<Record> record = read_record(reader, shape);
  if (!record) return std::unexpected(reader.to_error(record.error()));
  // A good record is still refused when other text follows it, so `{...} x` yields no partial
  // result.
  if (JsonResult<void> end = reader.end_input(); !end) return std::unexpected(reader.to_error(end.error()));
  return std::move(*record);
}

// The case numbers are the rows of MANIFEST_FILE_SHAPE. The digest is stored as the text given;
// its length and characters are not checked here.
JsonResult<void> read_manifest_file_field(JsonReader& reader, std::size_t index, ManifestFile& file) {
  switch (index) {
    case 0: return store(file.path, reader.read_string());
    case 1: return store(file.size, reader.read_u64());
    default: return store(file.sha256, reader.read_string());
  }
}

// All three keys are required, so an entry of `files` lacking one fails the whole manifest.
constexpr RecordShape<ManifestFile, 3> MANIFEST_FILE_SHAPE{
    "ManifestFile",
    {{{"path", WhenAbsent::kMissing}, {"size", WhenAbsent::kMissing}, {"sha256", WhenAbsent::kMissing}}},
    read_manifest_file_field,
};

// The case numbers are the rows of UPDATE_MANIFEST_SHAPE, with `files` as the remaining one.
// `buildId` and `createdAt` may be null; for the other members null is a value of the wrong type.
JsonResult<void> read_manifest_field(JsonReader& reader, std::size_t index, UpdateManifest& manifest) {
  const auto read_string = [&reader] { return reader.read_string(); };
  switch (index) {
    case 0: return store(manifest.format_version, reader.read_u32());
    case 1: return store(manifest.product, reader.read_string());
    case 2: return store(manifest.channel, reader.read_string());
    case 3: return store(manifest.arch, reader.read_string());
    case 4: return store(manifest.version, reader.read_string());
    case 5: return store_nullable(reader, manifest.build_id, [&reader] { return reader.read_u64(); });
    case 6: return store_nullable(reader, manifest.created_at, read_string);
    case 7: return store(manifest.min_updater_version, reader.read_u32());
    case 8: return store(manifest.payload_root, reader.read_string());
    case 9: return store(manifest.entry_exe, reader.read_string());
    case 10: return store(manifest.launcher_exe, reader.read_string());
    case 11: return store(manifest.updater_exe, reader.read_string());
    case 12: return store_list(reader, manifest.preserve, read_string);
    case 13: return store_list(reader, manifest.delete_paths, read_string);
    default:
      return store_list(reader, manifest.files, [&reader] { return read_record(reader, MANIFEST_FILE_SHAPE); });
  }
}

// In the object form `preserve` and `delete` may be left out but not be null, while `buildId` and
// `createdAt` may be either. `base` and `delta` are not listed, so this pass skips them as unknown
// keys, even when they are repeated or hold values of the wrong type.
constexpr RecordShape<UpdateManifest, 15> UPDATE_MANIFEST_SHAPE{
    "UpdateManifest",
    {{
        {"formatVersion", WhenAbsent::kMissing},
        {"product", WhenAbsent::kMissing},
        {"channel", WhenAbsent::kMissing},
        {"arch", WhenAbsent::kMissing},
        {"version", WhenAbsent::kMissing},
        {"buildId", WhenAbsent::kNotGiven},
        {"createdAt", WhenAbsent::kNotGiven},
        {"minUpdaterVersion", WhenAbsent::kMissing},
        {"payloadRoot", WhenAbsent::kMissing},
        {"entryExe", WhenAbsent::kMissing},
        {"launcherExe", WhenAbsent::kMissing},
        {"updaterExe", WhenAbsent::kMissing},
        {"preserve", WhenAbsent::kEmptyList},
        {"delete", WhenAbsent::kEmptyList},
        {"files", WhenAbsent::kMissing},
    }},
    read_manifest_field,
};

// A delta manifest's own keys, read in a second pass over the object: the first pass keeps the
// format-1 shape, array form included, that every agent reads.
struct DeltaPart {
  // Empty both when the key is absent and when it is null; neither is a failure at this level, so
  // a caller that needs a base has to test for it.
  std::optional<DeltaBase> base;
  std::vector<DeltaFile> delta;
};

// Rows of DELTA_BASE_SHAPE: index 0 is `version`, the other is `buildId`.
JsonResult<void> read_delta_base_field(JsonReader& reader, std::size_t index, DeltaBase& base) {
  if (index == 0) return store(base.version, reader.read_string());
  return store_nullable(reader, base.build_id, [&reader] { return reader.read_u64(); });
}

constexpr RecordShape<DeltaBase, 2> DELTA_BASE_SHAPE{
    "DeltaBase",
    {{{"version", WhenAbsent::kMissing}, {"buildId", WhenAbsent::kNotGiven}}},
    read_delta_base_field,
};

// An absent `patch` and a null one give the same empty optional. `source` is kept as any string;
// its meaning is not checked here.
JsonResult<void> read_delta_file_field(JsonReader& reader, std::size_t index, DeltaFile& file) {
  switch (index) {
    case 0: return store(file.path, reader.read_string());
    case 1: return store(file.source, reader.read_string());
    case 2: return store(file.base_sha256, reader.read_string());
    default: return store_nullable(reader, file.patch, [&reader] { return reader.read_string(); });
  }
}

constexpr RecordShape<DeltaFile, 4> DELTA_FILE_SHAPE{
    "DeltaFile",
    {{{"path", WhenAbsent::kMissing},
      {"source", WhenAbsent::kMissing},
      {"baseSha256", WhenAbsent::kMissing},
      {"patch", WhenAbsent::kNotGiven}}},
    read_delta_file_field,
};

// Both members hold nested records, so a mistake inside `base` or in an element of `delta` is
// placed at that inner record's closing bracket when it has no offset of its own.
JsonResult<void> read_delta_part_field(JsonReader& reader, std::size_t index, DeltaPart& part) {
  if (index == 0) {
    return store_nullable(reader, part.base, [&reader] { return read_record(reader, DELTA_BASE_SHAPE); });
  }
  return store_list(reader, part.delta, [&reader] { return read_record(reader, DELTA_FILE_SHAPE); });
}

// Bears the manifest's name, so failures of the second pass read like those of the first. Here the
// fifteen format-1 keys are the unknown ones and are skipped, whereas a repeated `base` or `delta`
// now counts as a duplicate.
constexpr RecordShape<DeltaPart, 2> DELTA_PART_SHAPE{
    "UpdateManifest",
    {{{"base", WhenAbsent::kNotGiven}, {"delta", WhenAbsent::kEmptyList}}},
    read_delta_part_field,
};

JsonResult<void> read_marker_field(JsonReader& reader, std::size_t index, ProductMarker& marker) {
  switch (index) {
    case 0: return store(marker.format_version, reader.read_u32());
    case 1: return store(marker.product, reader.read_string());
    case 2: return store(marker.channel, reader.read_string());
    case 3: return store(marker.arch, reader.read_string());
    case 4: return store(marker.version, reader.read_string());
    case 5: return store(marker.entry_exe, reader.read_string());
    case 6: return store(marker.launcher_exe, reader.read_string());
    default: return store(marker.updater_exe, reader.read_string());
  }
}

// Every key is required and none of the reads accepts null, so a parsed marker has all eight
// values from the input, though a string may be empty.
constexpr RecordShape<ProductMarker, 8> PRODUCT_MARKER_SHAPE{
    "ProductMarker",
    {{
        {"formatVersion", WhenAbsent::kMissing},
        {"product", WhenAbsent::kMissing},
        {"channel", WhenAbsent::kMissing},
        {"arch", WhenAbsent::kMissing},
        {"version", WhenAbsent::kMissing},
        {"entryExe", WhenAbsent::kMissing},
        {"launcherExe", WhenAbsent::kMissing},
        {"updaterExe", WhenAbsent::kMissing},
    }},
    read_marker_field,
};

JsonResult<void> read_health_field(JsonReader& reader, std::size_t index, HealthRecord& record) {
  const auto read_string = [&reader] { return reader.read_string(); };
  switch (index) {
    case 0: return store_nullable(reader, record.status, read_string);
    case 1: return store_nullable(reader, record.pid, [&reader] { return reader.read_u32(); });
    case 2: return store_nullable(reader, record.version, read_string);
    default: return store_nullable(reader, record.message, read_string);
  }
}

// With nothing required, `{}` is a complete record with four values not given. The array form
// still needs four elements, as in `[null, null, null, null]`.
constexpr RecordShape<HealthRecord, 4> HEALTH_RECORD_SHAPE{
    "HealthRecord",
    {{
        {"status", WhenAbsent::kNotGiven},
        {"pid", WhenAbsent::kNotGiven},
        {"version", WhenAbsent::kNotGiven},
        {"message", WhenAbsent::kNotGiven},
    }},
    read_health_field,
};

JsonResult<void> read_lock_field(JsonReader& reader, std::size_t index, UpdateLockRecord& record) {
  if (index == 0) return store(record.pid, reader.read_u32());
  return store(record.started_at, reader.read_u64());
}

// `started_at` is spelled with an underscore, unlike the camel-case keys of the other tables;
// format_lock_record writes the same spelling, and the two must change together.
constexpr RecordShape<UpdateLockRecord, 2> LOCK_RECORD_SHAPE{
    "UpdateLockRecord",
    {{{"pid", WhenAbsent::kMissing}, {"started_at", WhenAbsent::kMissing}}},
    read_lock_field,
};

JsonResult<void> read_journal_build_field(JsonReader& reader, std::size_t index, JournalBuild& build) {
  if (index == 0) return store_nullable(reader, build.build_id, [&reader] { return reader.read_u64(); });
  return store_nullable(reader, build.created_at, [&reader] { return reader.read_string(); });
}

// The keys must be present although their values may be null: `{"buildId":null,"createdAt":null}`
// is accepted and `{}` is not. format_transaction_journal therefore writes both keys whenever it
// writes `build`.
constexpr RecordShape<JournalBuild, 2> JOURNAL_BUILD_SHAPE{
    "JournalBuild",
    {{{"buildId", WhenAbsent::kMissing}, {"createdAt", WhenAbsent::kMissing}}},
    read_journal_build_field,
};

// Row 9, `build`, is the one handled by the default branch, which is why the cases go from 8 to
// 10. A thirteenth row without a case of its own would be read as a build.
JsonResult<void> read_journal_field(JsonReader& reader, std::size_t index, TransactionJournal& journal) {
  switch (index) {
    case 0: return store(journal.app_root, reader.read_string());
    case 1: return store(journal.backup, reader.read_string());
    case 2: return store(journal.package, reader.read_string());
    case 3: return store(journal.phase, reader.read_string());
    case 4: return store(journal.pid, reader.read_u32());
    case 5: return store(journal.transaction_id, reader.read_string());
    case 6: return store(journal.version, reader.read_string());
    case 7: return store(journal.workspace, reader.read_string());
    case 8: return store_nullable(reader, journal.rolled_back, [&reader] { return reader.read_string(); });
    case 10:
      return store_nullable(reader, journal.rolled_back_reason, [&reader] { return reader.read_string(); });
    case 11:
      return store_nullable(reader, journal.rolled_back_detail, [&reader] { return reader.read_string(); });
    default:
      return store_nullable(reader, journal.build, [&reader] { return read_record(reader, JOURNAL_BUILD_SHAPE); });
  }
}

// The keys that journals of earlier agents lack come after theirs in the table.
constexpr RecordShape<TransactionJournal, 12> JOURNAL_SHAPE{
    "TransactionJournal",
    {{
        {"appRoot", WhenAbsent::kMissing},
        {"backup", WhenAbsent::kMissing},
        {"package", WhenAbsent::kMissing},
        {"phase", WhenAbsent::kMissing},
        {"pid", WhenAbsent::kMissing},
        {"transactionId", WhenAbsent::kMissing},
        {"version", WhenAbsent::kMissing},
        {"workspace", WhenAbsent::kMissing},
        {"rolledBack", WhenAbsent::kNotGiven},
        {"build", WhenAbsent::kNotGiven},
        {"rolledBackReason", WhenAbsent::kNotGiven},
        {"rolledBackDetail", WhenAbsent::kNotGiven},
    }},
    read_journal_field,
};

// `version` and `packagePath` accept null here, while UPDATE_RESULT_SHAPE still demands their
// keys: the table decides about absence, this function about null.
JsonResult<void> read_update_result_field(JsonReader& reader, std::size_t index, UpdateResult& result) {
  const auto read_string = [&reader] { return reader.read_string(); };
  switch (index) {
    case 0: return store(result.transaction_id, reader.read_string());
    case 1: return store(result.status, reader.read_string());
    case 2: return store(result.message, reader.read_string());
    case 3: return store_nullable(reader, result.version, read_string);
    case 4: return store_nullable(reader, result.package_path, read_string);
    case 5: return store(result.progress, reader.read_u32());
    default: return store(result.updated_at, reader.read_u64());
  }
}

// A null key is still a key the writer wrote: absence is a fault, as for every other key.
constexpr RecordShape<UpdateResult, 7> UPDATE_RESULT_SHAPE{
    "UpdateResult",
    {{
        {"transactionId", WhenAbsent::kMissing},
        {"status", WhenAbsent::kMissing},
        {"message", WhenAbsent::kMissing},
        {"version", WhenAbsent::kMissing},
        {"packagePath", WhenAbsent::kMissing},
        {"progress", WhenAbsent::kMissing},
        {"updatedAt", WhenAbsent::kMissing},
    }},
    read_update_result_field,
};

// The case numbers follow INSTALLED_BUILD_SHAPE. The key `updatedAt` fills `updated_at_millis`, so
// the unit shows only in the member's name and not in the JSON.
JsonResult<void> read_installed_build_field(JsonReader& reader, std::size_t index, InstalledBuild& build) {
  switch (index) {
    case 0: return store_nullable(reader, build.build_id, [&reader] { return reader.read_u64(); });
    case 1: return store_nullable(reader, build.created_at, [&reader] { return reader.read_string(); });
    case 2: return store(build.updated_at_millis, reader.read_u64());
    default: return store(build.version, reader.read_string());
  }
}

JsonResult<void> read_update_outcome_field(JsonReader& reader, std::size_t index, UpdateOutcomeRecord& record) {
  switch (index) {
    case 0: return store(record.transaction_id, reader.read_string());
    case 1: return store(record.status, reader.read_string());
    case 2: return store(record.updated_at, reader.read_u64());
    case 3: return store(record.reason, reader.read_string());
    default: return store(record.detail, reader.read_string());
  }
}

// All five keys must be present with non-null values; an outcome without a reason or detail has to
// carry empty strings.
constexpr RecordShape<UpdateOutcomeRecord, 5> UPDATE_OUTCOME_SHAPE{
    "UpdateOutcomeRecord",
    {{
        {"transactionId", WhenAbsent::kMissing},
        {"status", WhenAbsent::kMissing},
        {"updatedAt", WhenAbsent::kMissing},
        {"reason", WhenAbsent::kMissing},
        {"detail", WhenAbsent::kMissing},
    }},
    read_update_outcome_field,
};

// Matches what format_installed_build writes: its nulls for a build without id or creation time
// are accepted, but leaving those keys out is not.
constexpr RecordShape<InstalledBuild, 4> INSTALLED_BUILD_SHAPE{
    "InstalledBuild",
    {{
        {"buildId", WhenAbsent::kMissing},
        {"createdAt", WhenAbsent::kMissing},
        {"updatedAt", WhenAbsent::kMissing},
        {"version", WhenAbsent::kMissing},
    }},
    read_installed_build_field,
};

// An empty vector still gives an empty array, so the key written before this call has its value.
void write_string_list(JsonPrettyWriter& writer, const std::vector<std::string>& values) {
  writer.begin_array();
  for (const std::string& value : values) writer.string_value(value);
  writer.end_array();
}

}  // namespace

// Reads the format-1 members first and decides by `format_version` whether the same bytes are read
// again for the delta's keys. For any other version `base` and `delta` keep their initial values,
// even if the text contains those keys.
Result<UpdateManifest> parse_update_manifest(std::string_view bytes) {
  ASSIGN_OR_RETURN(UpdateManifest manifest, parse_whole(bytes, UPDATE_MANIFEST_SHAPE));
  if (manifest.format_version == DELTA_FORMAT_VERSION) {
    // The array form has no room for the delta's keys.
    // (The first pass has read a whole record, so its first character is there.)
    const std::size_t start = bytes.find_first_not_of(" \t\r\n");
    if (start != std::string_view::npos && bytes[start] != '{') {
      // Placed, as every reader failure, just after the character that decides it.
      return std::unexpected(JsonReader(bytes).to_error(JsonError{"a delta manifest must be a JSON object", start + 1}));
    }
    // Starts again from the first byte with a reader of its own, so positions in its failures
    // count from the start of the text as well.
    ASSIGN_OR_RETURN(DeltaPart part, parse_whole(bytes, DELTA_PART_SHAPE));
    manifest.base = std::move(part.base);
    manifest.delta = std::move(part.delta);
  }
  return manifest;
}

Result<ProductMarker> parse_product_marker(std::string_view bytes) { return parse_whole(bytes, PRODUCT_MARKER_SHAPE); }

Result<HealthRecord> parse_health_record(std::string_view bytes) { return parse_whole(bytes, HEALTH_RECORD_SHAPE); }

Result<UpdateLockRecord> parse_lock_record(std::string_view bytes) { return parse_whole(bytes, LOCK_RECORD_SHAPE); }

Result<TransactionJournal> parse_transaction_journal(std::string_view bytes) {
  return parse_whole(bytes, JOURNAL_SHAPE);
}

Result<UpdateResult> parse_update_result(std::string_view bytes) { return parse_whole(bytes, UPDATE_RESULT_SHAPE); }

Result<InstalledBuild> parse_installed_build(std::string_view bytes) {
  return parse_whole(bytes, INSTALLED_BUILD_SHAPE);
}

Result<UpdateOutcomeRecord> parse_update_outcome(std::string_view bytes) {
  return parse_whole(bytes, UPDATE_OUTCOME_SHAPE);
}

// Writes the keys in alphabetical order, not in the order of JOURNAL_SHAPE; that reads back
// because the object form finds keys by name. Optional members that are not given are left out
// entirely, which their kNotGiven rows allow.
std::string format_transaction_journal(const TransactionJournal& journal) {
  JsonPrettyWriter writer;
  writer.begin_object();
  writer.key("appRoot");
  writer.string_value(journal.app_root);
  writer.key("backup");
  writer.string_value(journal.backup);
  // The whole object is optional, but inside it a value that is not given is written as null,
  // because JOURNAL_BUILD_SHAPE requires both keys.
  if (journal.build) {
    writer.key("build");
    writer.begin_object();
    writer.key("buildId");
    writer.unsigned_or_null(journal.build->build_id);
    writer.key("createdAt");
    writer.string_or_null(journal.build->created_at);
    writer.end_object();
  }
  writer.key("package");
  writer.string_value(journal.package);
  writer.key("phase");
  writer.string_value(journal.phase);
  writer.key("pid");
  writer.unsigned_value(journal.pid);
  if (journal.rolled_back) {
    writer.key("rolledBack");
    writer.string_value(*journal.rolled_back);
  }
  if (journal.rolled_back_detail) {
    writer.key("rolledBackDetail");
    writer.string_value(*journal.rolled_back_detail);
  }
  if (journal.rolled_back_reason) {
    writer.key("rolledBackReason");
    writer.string_value(*journal.rolled_back_reason);
  }
  writer.key("transactionId");
  writer.string_value(journal.transaction_id);
  writer.key("version");
  writer.string_value(journal.version);
  writer.key("workspace");
  writer.string_value(journal.workspace);
  writer.end_object();
  // The final line feed is white space to the reader, so end_input accepts it.
  return writer.text() + "\n";
}

// Builds the compact text by hand: a pid of 42 and 1700 seconds give
// `{"pid":42,"started_at":1700}`. Both values are plain digits, so nothing needs escaping; a
// string member would need the writer.
std::string format_lock_record(std::uint32_t pid, std::uint64_t seconds) {
  return "{\"pid\":" + std::to_string(pid) + ",\"started_at\":" + std::to_string(seconds) + "}";
}

// Writes the keys in table order, format-1 members first. Values not given become null and empty
// lists are written out, so all fifteen keys are present for parse_update_manifest.
std::string format_update_manifest(const UpdateManifest& manifest) {
  JsonPrettyWriter writer;
  writer.begin_object();
  writer.key("formatVersion");
  writer.unsigned_value(manifest.format_version);
  writer.key("product");
  writer.string_value(manifest.product);
  writer.key("channel");
  writer.string_value(manifest.channel);
  writer.key("arch");
  writer.string_value(manifest.arch);
  writer.key("version");
  writer.string_value(manifest.version);
  writer.key("buildId");
  writer.unsigned_or_null(manifest.build_id);
  writer.key("createdAt");
  writer.string_or_null(manifest.created_at);
  writer.key("minUpdaterVersion");
  writer.unsigned_value(manifest.min_updater_version);
  writer.key("payloadRoot");
  writer.string_value(manifest.payload_root);
  writer.key("entryExe");
  writer.string_value(manifest.entry_exe);
  writer.key("launcherExe");
  writer.string_value(manifest.launcher_exe);
  writer.key("updaterExe");
  writer.string_value(manifest.updater_exe);
  writer.key("preserve");
  write_string_list(writer, manifest.preserve);
  writer.key("delete");
  write_string_list(writer, manifest.delete_paths);
  writer.key("files");
  writer.begin_array();
  for (const ManifestFile& file : manifest.files) {
    writer.begin_object();
    writer.key("path");
    writer.string_value(file.path);
    writer.key("size");
    writer.unsigned_value(file.size);
    writer.key("sha256");
    writer.string_value(file.sha256);
    writer.end_object();
  }
  writer.end_array();
  // The same test that parse_update_manifest uses for its second pass. A manifest with another
  // version is written without `base` and `delta`, even if those members are filled.
  if (manifest.format_version == DELTA_FORMAT_VERSION) {
    writer.key("base");
    if (manifest.base) {
      writer.begin_object();
      writer.key("version");
      writer.string_value(manifest.base->version);
      writer.key("buildId");
      writer.unsigned_or_null(manifest.base->build_id);
      writer.end_object();
    } else {
      // Null reads back as a base that is not given, just as an absent key would.
      writer.null_value();
    }
    writer.key("delta");
    writer.begin_array();
    for (const DeltaFile& file : manifest.delta) {
      writer.begin_object();
      writer.key("path");
      writer.string_value(file.path);
      writer.key("source");
      writer.string_value(file.source);
      writer.key("baseSha256");
      writer.string_value(file.base_sha256);
      writer.key("patch");
      writer.string_or_null(file.patch);
      writer.end_object();
    }
    writer.end_array();
  }
  writer.end_object();
  return writer.text();
}

// All four keys are written, with null for what is not given, and parse_health_record turns those
// nulls back into empty optionals.
std::string format_health_record(const HealthRecord& record) {
  JsonPrettyWriter writer;
  writer.begin_object();
  writer.key("status");
  writer.string_or_null(record.status);
  writer.key("pid");
  writer.unsigned_or_null(record.pid);
  writer.key("version");
  writer.string_or_null(record.version);
  writer.key("message");
  writer.string_or_null(record.message);
  writer.end_object();
  return writer.text();
}

// Takes the build's identity from the manifest and only the time from the caller. The keys and
// their nulls must stay in step with INSTALLED_BUILD_SHAPE, which requires all four.
std::string format_installed_build(const UpdateManifest& manifest, std::uint64_t updated_at_millis) {
  JsonPrettyWriter writer;
  writer.begin_object();
  writer.key("buildId");
  writer.unsigned_or_null(manifest.build_id);
  writer.key("createdAt");
  writer.string_or_null(manifest.created_at);
  writer.key("updatedAt");
  writer.unsigned_value(updated_at_millis);
  writer.key("version");
  writer.string_value(manifest.version);
  writer.end_object();
  return writer.text();
}

}  // namespace brisvane
