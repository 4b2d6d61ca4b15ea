// printf-style formatting into std::wstring / std::string, as used by every log line and error
// text. Output is limited to 2046 characters: a longer text is cut to its first 2046 characters
// (bytes for the narrow form), so an overlong log line is shortened, never lost. Only a failing
// conversion (an argument the print function cannot convert) gives the empty string.
#pragma once

#include <wchar.h>  // open_wmemstream

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace cmn::detail {

// The stack buffer keeps the per-line cost at one allocation, for the result, even on the
// socket service threads. One element is held back from the print function, so the longest
// text is 2046 characters and a terminator.
constexpr size_t FormatBufferSize = 2048;
constexpr size_t FormatMaxLength = FormatBufferSize - 2;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
template <class... Args>
std::wstring WideFormat(const wchar_t* format, Args... args) {
    if (!format) return std::wstring();
    wchar_t buf[FormatBufferSize];
    const int n = std::swprintf(buf, FormatBufferSize - 1, format, args...);
    if (n > 0) return std::wstring(buf, static_cast<size_t>(n));
    if (n == 0) return std::wstring();
    // The wide print function fails, rather than cut, when the text does not fit, and does not
    // tell the length it needs. So a longer text is formatted once more, into a memory stream
    // that grows to the whole text, and cut; a text that fails there too has an argument that
    // does not convert and gives the empty string.
    wchar_t* text = nullptr;
    size_t length = 0;
    FILE* stream = open_wmemstream(&text, &length);
    if (!stream) return std::wstring();
    const int m = std::fwprintf(stream, format, args...);
    const bool closed = std::fclose(stream) == 0;
    std::wstring result;
    if (m >= 0 && closed && text) result.assign(text, length < FormatMaxLength ? length : FormatMaxLength);
    std::free(text);
    return result;
}

template <class... Args>
std::string NarrowFormat(const char* format, Args... args) {
    if (!format) return std::string();
    char buf[FormatBufferSize];
    const int n = std::snprintf(buf, FormatBufferSize - 1, format, args...);
    if (n <= 0) return std::string();
    // A text that did not fit was cut; n is the length it would have had.
    const size_t len = static_cast<size_t>(n) < FormatMaxLength ? static_cast<size_t>(n) : FormatMaxLength;
    return std::string(buf, len);
}
#pragma GCC diagnostic pop

} // namespace cmn::detail

template <class... Args>
std::wstring wstring_format(const std::wstring& format, Args... args) {
    return cmn::detail::WideFormat(format.c_str(), args...);
}

// A literal format needs no temporary string.
template <class... Args>
std::wstring wstring_format(const wchar_t* format, Args... args) {
    return cmn::detail::WideFormat(format, args...);
}

template <class... Args>
std::string string_format(const std::string& format, Args... args) {
    return cmn::detail::NarrowFormat(format.c_str(), args...);
}

template <class... Args>
std::string string_format(const char* format, Args... args) {
    return cmn::detail::NarrowFormat(format, args...);
}
