// Text helpers of the tool: UTF-8 for wide texts, texts from a device made safe for a terminal,
// JSON string literals, and numbers and addresses as the user types them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cli {

// One code point per wchar_t, as the public interface delivers; a value that is no character
// becomes U+FFFD.
std::string ToUtf8(std::wstring_view text);
// utf8 with every control character (C0, DEL, C1) and every byte that is no valid UTF-8
// replaced by U+FFFD, so that a device's text cannot move the cursor, clear the screen or
// retitle the terminal.
std::string Printable(std::string_view utf8);
// A JSON string literal, quotes included. Control characters (C0, DEL and C1) are escaped as
// \uXXXX and bytes that are no valid UTF-8 become U+FFFD, so the output is valid JSON that is
// also safe to show on a terminal.
std::string JsonString(std::string_view utf8);
// A whole decimal number within max; false for anything else.
bool ParseUint(std::string_view text, uint64_t max, uint64_t& out);
// Four decimal numbers 0…255 joined by dots ("127.0.0.1"); no names, no shortened forms.
bool IsDottedIPv4(const std::string& text);

// The FM broadcast band, in kHz.
constexpr uint32_t FmBandMinKhz = 87500;
constexpr uint32_t FmBandMaxKhz = 108000;
// A frequency in kHz ("94300") or in MHz ("94.3", "95"): a number below 1000 is taken as MHz, as
// no broadcast band lies below 1 MHz when counted in kHz. The result is in kHz; false for a text
// that is no number or a frequency outside the FM band.
bool ParseFrequencyKhz(std::string_view text, uint32_t& khz);

} // namespace cli
