// Reading the objects and lists of the release feed and of the feed record, key by key and
// with bounded counts, over the project's strict JSON reader.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/json_reader.h"

namespace brisvane {

// The keys of one object. read_field reads the value of key `index`; keys that are
// not listed are skipped with their values, and the `required` ones must be there.
struct JsonFieldName {
  std::string_view key;
  bool required;
};

template <std::size_t N, typename ReadField>
JsonResult<void> read_json_object(JsonReader& reader, std::string_view wanted,
                                  const std::array<JsonFieldName, N>& fields, ReadField&& read_field) {
  ASSIGN_OR_RETURN(const JsonShape shape, reader.begin_record(wanted));
  const auto body = [&]() -> JsonResult<void> {
    if (shape != JsonShape::kObject) {
      return std::unexpected(JsonError{"invalid type: sequence, expected " + std::string(wanted), std::nullopt});
    }
    std::bitset<N> seen;
    bool first = true;
    for (;;) {
      ASSIGN_OR_RETURN(const std::optional<std::string> key, reader.next_key(first));
      if (!key) break;
      std::size_t index = 0;
      while (index < N && fields[index].key != *key) ++index;
      RETURN_IF_ERROR(reader.read_colon());
      if (index == N) {
        RETURN_IF_ERROR(reader.skip_value());
        continue;
      }
      if (seen[index]) return std::unexpected(JsonError{"duplicate field `" + *key + "`", std::nullopt});
      RETURN_IF_ERROR(read_field(index));
      seen[index] = true;
    }
    for (std::size_t index = 0; index < N; ++index) {
      if (!seen[index] && fields[index].required) {
        return std::unexpected(JsonError{"missing field `" + std::string(fields[index].key) + "`", std::nullopt});
      }
    }
    return {};
  };
  if (shape != JsonShape::kObject) return body();
  return reader.end_container(shape, body());
}

// The elements of an array, each read by `read_element`, at most `limit` of them: the reading
// stops at the first one over, with "{owner} lists more than {limit} {items}".
template <typename ReadElement>
JsonResult<void> read_json_list(JsonReader& reader, std::size_t limit, std::string_view owner, std::string_view items,
                                ReadElement&& read_element) {
  RETURN_IF_ERROR(reader.begin_list());
  const auto body = [&]() -> JsonResult<void> {
    bool first = true;
    std::size_t count = 0;
    for (;;) {
      ASSIGN_OR_RETURN(const bool more, reader.next_element(first));
      if (!more) return {};
      if (++count > limit) {
        return std::unexpected(JsonError{
            std::string(owner) + " lists more than " + std::to_string(limit) + " " + std::string(items), std::nullopt});
      }
      RETURN_IF_ERROR(read_element());
    }
  };
  return reader.end_container(JsonShape::kArray, body());
}

template <typename T, typename Read>
JsonResult<void> store_json_value(T& field, Read&& read) {
  ASSIGN_OR_RETURN(field, read());
  return {};
}

inline JsonResult<std::optional<std::string>> read_nullable_string(JsonReader& reader) {
  ASSIGN_OR_RETURN(const bool null, reader.read_null());
  if (null) return std::optional<std::string>{};
  ASSIGN_OR_RETURN(std::string text, reader.read_string());
  return std::optional<std::string>(std::move(text));
}

inline JsonResult<std::optional<std::uint64_t>> read_nullable_u64(JsonReader& reader) {
  ASSIGN_OR_RETURN(const bool null, reader.read_null());
  if (null) return std::optional<std::uint64_t>{};
  ASSIGN_OR_RETURN(const std::uint64_t value, reader.read_u64());
  return std::optional<std::uint64_t>(value);
}

}  // namespace brisvane
