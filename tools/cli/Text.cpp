/*
 * Text helpers for the tool's output and its argument parsing. Decoding turns any byte sequence
 * into code points and replaces each invalid sequence with U+FFFD, one byte at a time. Printable
 * and JsonString both build on that decoding, so what they return is always valid UTF-8. Printable
 * also hides control characters, and JsonString quotes and escapes. The parsers accept only the
 * whole text and leave their output untouched on failure.
 */
#include "Text.h"

#include <arpa/inet.h>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace cli {

namespace {

// UTF-8 encoding: U+00E9 gives C3 A9, and code points from 0x10000 take four bytes. The caller
// must pass at most 0x10FFFF.
void AppendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

constexpr uint32_t Replacement = 0xFFFD;

// The code point starting at text[pos], advancing pos; Replacement (one byte consumed) for a
// sequence that is no valid UTF-8: overlong, surrogate, beyond U+10FFFF or cut short.
uint32_t NextCodePoint(std::string_view text, size_t& pos) {
    const unsigned char lead = static_cast<unsigned char>(text[pos]);
    size_t extra = 0;
    uint32_t c = 0;
    uint32_t min = 0;
    if (lead < 0x80) {
        ++pos;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        // For example, lead C3 means one continuation byte follows, with the payload 3 so far.
        extra = 1, c = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, c = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, c = lead & 0x07, min = 0x10000;
    } else {
        ++pos;
        return Replacement;
    }
    // All extra continuation bytes must lie inside the text, so a sequence cut off at the end
    // gives U+FFFD.
    if (pos + extra >= text.size()) {
        ++pos;
        return Replacement;
    }
    for (size_t i = 1; i <= extra; ++i) {
        const unsigned char b = static_cast<unsigned char>(text[pos + i]);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return Replacement;
        }
        // C3 A9 gives (3 << 6) | 0x29 = U+00E9.
        c = (c << 6) | (b & 0x3F);
    }
    // Overlong forms are caught here: C0 80 decodes to 0, which is below 0x80, so it gives U+FFFD.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++pos;
        return Replacement;
    }
    pos += extra + 1;
    return c;
}

// The C0 controls, DEL and the C1 controls.
bool IsControl(uint32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

} // namespace

std::string ToUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        uint32_t c = static_cast<uint32_t>(wc);
        // Each wchar_t counts as one code point, so a surrogate value becomes U+FFFD on its own.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = Replacement;
        AppendUtf8(out, c);
    }
    return out;
}

std::string Printable(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t pos = 0; pos < utf8.size();) {
        const uint32_t c = NextCodePoint(utf8, pos);
        // Control characters such as newline or ESC become U+FFFD, and so do invalid bytes.
        AppendUtf8(out, IsControl(c) ? Replacement : c);
    }
    return out;
}

std::string JsonString(std::string_view utf8) {
    std::string out = "\"";
    for (size_t pos = 0; pos < utf8.size();) {
        const uint32_t c = NextCodePoint(utf8, pos);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (IsControl(c)) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
                out += esc;
            } else {
                AppendUtf8(out, c);
            }
        }
    }
    out += '"';
    return out;
}

bool ParseUint(std::string_view text, uint64_t max, uint64_t& out) {
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // A sign, a space, trailing characters or a value above max fail: "12a" and "-1" are refused.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > max) return false;
    out = v;
    return true;
}

bool IsDottedIPv4(const std::string& text) {
    in_addr addr;
    // inet_pton takes exactly the dotted-decimal form; inet_aton would also take "127.1" or "0x7f.1".
    return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

bool ParseFrequencyKhz(std::string_view text, uint32_t& khz) {
    uint64_t v = 0;
    uint32_t result = 0;
    // A whole number of at least 1000 is kHz, and anything else is MHz: "98500" and "98.5" both
    // give 98500 kHz, and "100" gives 100000 kHz.
    if (ParseUint(text, 10000000, v) && v >= 1000) {
        result = static_cast<uint32_t>(v);
    } else {
        double mhz = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mhz);
        // Written as !(mhz >= 0) so that NaN is refused as well.
        if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !(mhz >= 0) || mhz > 10000)
            return false;
        result = static_cast<uint32_t>(std::lround(mhz * 1000));
    }
    // Either form must land inside the FM band, or khz keeps its old value.
    if (result < FmBandMinKhz || result > FmBandMaxKhz) return false;
    khz = result;
    return true;
}

} // namespace cli
