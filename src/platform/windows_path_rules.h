// Pure rules about paths as the Windows file system reports them, kept free of OS headers so
// that they are tested on every target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brisvane {

// FILE_ATTRIBUTE_REPARSE_POINT and the name-surrogate bit of a reparse tag
// (IsReparseTagNameSurrogate), spelled out so this header needs no OS header.
inline constexpr std::uint32_t REPARSE_POINT_ATTRIBUTE = 0x400;
inline constexpr std::uint32_t NAME_SURROGATE_TAG_BIT = 0x20000000;

// True when an entry with these attributes and reparse tag is a link: a reparse point whose
// tag names another file (symbolic links, junctions). Other reparse points (deduplicated or
// cloud placeholder files) are the files themselves. The tag is ignored without the attribute.
bool is_link_reparse_point(std::uint32_t attributes, std::uint32_t reparse_tag);

// A path as the system returns it (GetFinalPathNameByHandleW, GetVolumePathNameW,
// GetModuleFileNameW), without its "\\?\" prefix where the ordinary form names the same file:
// "\\?\C:\a" becomes "C:\a" and "\\?\UNC\srv\share\a" becomes "\\srv\share\a", however long,
// as extended_length_form leads the ordinary form back to it. The prefix stays when the
// ordinary form would be read differently by other programs (a piece ending in a dot or a
// space, a "." or ".." piece, a DOS device name such as NUL or com1.txt) and on other forms
// (volume GUID paths). Cannot fail.
std::wstring strip_verbatim_prefix(std::wstring_view final_path);

// The extended-length ("\\?\") form of an absolute Windows path, which the system takes as it
// stands and without the MAX_PATH limit: "C:\a" becomes "\\?\C:\a", "\\srv\share\a" becomes
// "\\?\UNC\srv\share\a". The system then resolves nothing, so the path is first put as its
// ordinary parsing would: "/" becomes "\", repeated separators collapse, "." pieces go and ".."
// takes away the piece before it (never the drive's root or the share). A trailing separator
// stays; names are otherwise kept exactly, trailing dots and spaces included (they come from
// folder listings, which report them so). Paths in "\\?\", "\\.\" or "\??\" form, and paths
// that are not absolute ("a\b", "C:a", "\a", "\\srv" without a share) come back unchanged.
// Cannot fail.
std::wstring extended_length_form(std::wstring_view path);

// CreateProcessW keeps a started program's working folder, with a closing backslash, in a
// buffer of MAX_PATH characters: the folder itself may be at most this long.
inline constexpr std::size_t MAX_WORKING_FOLDER_LENGTH = 258;

// CreateProcessW takes a command line of at most 32,767 characters, its terminating NUL included.
inline constexpr std::size_t MAX_COMMAND_LINE_LENGTH = 32766;

// The length of the full path `folder` as a working folder, without the closing backslash it
// may end in: a program starts in it when this is at most MAX_WORKING_FOLDER_LENGTH.
std::size_t working_folder_length(std::wstring_view folder);

}  // namespace brisvane
