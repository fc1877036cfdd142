// Setting and clearing environment variables of this process on Windows.
#include <windows.h>

#include <string>

#include "platform/environment.h"

namespace brisvane {
namespace {

std::wstring widen(std::string_view text) {
  // MultiByteToWideChar fails on a length of zero, so empty text returns before the call.
  if (text.empty()) return std::wstring();
  // This call only measures: "é", two bytes in UTF-8, gives 1. As the size is passed explicitly,
  // no terminator is counted.
  int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                   nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                      length);
  return wide;
}

}  // namespace

void set_env(std::string_view name, const std::optional<std::string>& value) {
  std::wstring wide_name = widen(name);
  if (value) {
    std::wstring wide_value = widen(*value);
    SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str());
  } else {
    // A null value removes the variable; an empty string would leave it defined but empty.
    SetEnvironmentVariableW(wide_name.c_str(), nullptr);
  }
}

}  // namespace brisvane
