// Which of a folder's records of past runs are old enough to go, so that none piles up.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

namespace brisvane {

// The regular files directly in `folder` whose names end with `suffix` (ASCII letters in any
// case), except the `kept` newest by last-write time (among equal times the greater name
// counts as newer): the ones to remove. Empty when the folder cannot be listed.
std::vector<std::filesystem::path> files_beyond_newest(const std::filesystem::path& folder,
                                                       std::string_view suffix, std::size_t kept);

}  // namespace brisvane
