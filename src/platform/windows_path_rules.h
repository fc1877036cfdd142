// Pure rules about paths as the Windows file system reports them, kept free of OS headers so
// that they are tested on every target.
#pragma once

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

// A final path as GetFinalPathNameByHandleW gives it, without its "\\?\" prefix where the
// ordinary form names the same file: "\\?\C:\a" becomes "C:\a" and "\\?\UNC\srv\share\a"
// becomes "\\srv\share\a". The prefix stays when the ordinary form would be read differently
// (MAX_PATH or longer, a piece ending in a dot or a space, a "." or ".." piece, a DOS device
// name such as NUL or com1.txt) and on other forms (volume GUID paths). Cannot fail.
std::wstring strip_verbatim_prefix(std::wstring_view final_path);

}  // namespace brisvane
