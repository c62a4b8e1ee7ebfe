// UTF-8 (the program's text) to and from UTF-16 (the Windows API's text).
#pragma once

#include <string>
#include <string_view>

namespace mirevane::shell::win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// "0x80070002" style text for an HRESULT or other status code.
std::string hex_code(long code);

}  // namespace mirevane::shell::win32
