// The one form in which the Win32 platform files hand a path to the system, and the form in
// which a path the system returns is shown.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brisvane::win32 {

// The path as every Win32 call of this layer takes it: its extended-length form
// (extended_length_form), so that neither MAX_PATH nor the system's own parsing applies. A path
// that is not absolute is first made so against the current folder (GetFullPathNameW), as the
// system would have read it; one that cannot be (empty) is passed as it is and fails there.
std::wstring extended_length_path(const std::filesystem::path& path);

// The path made absolute and put as the system reads an ordinary path (GetFullPathNameW,
// against the current folder): what a Win32 call would have opened. The path as it is when the
// system cannot resolve it (empty).
std::wstring full_path_name(const std::filesystem::path& path);

// A path the system returned (perhaps in "\\?\" form), as people know it: strip_verbatim_prefix.
std::filesystem::path shown_path(std::wstring_view returned);

}  // namespace brisvane::win32
