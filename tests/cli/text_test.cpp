// The tool's text helpers: what a device sends must never reach a terminal as control sequences
// or break a JSON line, and what the user types is taken only when it is unambiguous.
#include "cli/Text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every expected value below is built from R, so each replaced byte shows as one R and the count
// of R gives the count of bytes that were replaced.
const std::string R = "\xef\xbf\xbd";  // U+FFFD in UTF-8

// One row of the table: Name becomes the test's name through the lambda at the end of the suite,
// Printable is what cli::Printable must return, and Json is what cli::JsonString must return once
// the surrounding quotes are added.
struct TextCase {
    const char* Name;
    std::string In;
    std::string Printable;
    std::string Json;
};

class DeviceText : public ::testing::TestWithParam<TextCase> {};

TEST_P(DeviceText, IsSafeOnATerminalAndValidInJson) {
    const TextCase& c = GetParam();
    EXPECT_EQ(cli::Printable(c.In), c.Printable);
    // JsonString adds the quotes itself, so the expectation wraps the unquoted table value;
    // Printable adds none.
    EXPECT_EQ(cli::JsonString(c.In), "\"" + c.Json + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceText,
    ::testing::Values(
        TextCase{"Plain", "EMU 1", "EMU 1", "EMU 1"},
        TextCase{"NonAsciiKept", "Gr\xc3\xbc\xc3\x9f" "e \xd0\x9f \xf0\x9f\x93\xbb", "Gr\xc3\xbc\xc3\x9f" "e \xd0\x9f \xf0\x9f\x93\xbb",
                 "Gr\xc3\xbc\xc3\x9f" "e \xd0\x9f \xf0\x9f\x93\xbb"},
        TextCase{"EscapeSequence", "A\x1b[2JB", "A" + R + "[2JB", "A\\u001b[2JB"},
        TextCase{"TitleAndBell", "\x1b]0;x\x07", R + "]0;x" + R, "\\u001b]0;x\\u0007"},
        TextCase{"C1Csi", "a\xc2\x9b" "31m", "a" + R + "31m", "a\\u009b31m"},
        TextCase{"Delete", "a\x7f", "a" + R, "a\\u007f"},
        TextCase{"LineBreaksAndTab", "a\r\nb\tc", "a" + R + R + "b" + R + "c", "a\\r\\nb\\tc"},
        TextCase{"QuoteAndBackslash", "\"\\", "\"\\", "\\\"\\\\"},
        TextCase{"StrayContinuationByte", "a\x80z", "a" + R + "z", "a" + R + "z"},
        TextCase{"InvalidLeadByte", "\xff", R, R},
        TextCase{"CutShortAtTheEnd", "ab\xe2\x82", "ab" + R + R, "ab" + R + R},
        TextCase{"OverlongSlash", "\xc0\xaf", R + R, R + R},
        TextCase{"Surrogate", "\xed\xa0\x80", R + R + R, R + R + R},
        TextCase{"BeyondUnicode", "\xf4\x90\x80\x80", R + R + R + R, R + R + R + R}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return info.param.Name; });

// A wide character that is a lone surrogate or lies past the Unicode range becomes exactly one R,
// not nothing and not several bytes.
TEST(WideText, BecomesUtf8WithReplacementForNonCharacters) {
    EXPECT_EQ(cli::ToUtf8(L"Gr\u00fc\u00dfe"), "Gr\xc3\xbc\xc3\x9f" "e");
    EXPECT_EQ(cli::ToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), R);
    EXPECT_EQ(cli::ToUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))), R);
}

TEST(Address, OnlyFourDottedDecimalNumbersAreAnAddress) {
    for (const char* good : {"127.0.0.1", "192.168.1.20", "0.0.0.0", "255.255.255.255", "127.255.255.255"})
        EXPECT_TRUE(cli::IsDottedIPv4(good)) << good;
    // Refused are names, a part above 255, fewer or more than four parts, hex or signed parts, an
    // empty text and any surrounding space.
    for (const char* bad : {"localhost", "300.1.1.1", "127.1", "127.0.0", "127.0.0.1.1", "0x7f.0.0.1", "", " 127.0.0.1",
                            "127.0.0.1 ", "1.2.3.-4", "example.org"})
        EXPECT_FALSE(cli::IsDottedIPv4(bad)) << bad;
}

TEST(Frequency, MhzOrKhzWithinTheFmBandNothingElse) {
    struct Case {
        const char* Text;
        uint32_t Khz;  // 0: refused
    };
    // Bare numbers are read as MHz when small and as kHz when large, so "95" gives 95000 and
    // "94300" stays 94300; "1e2" counts as 100 MHz. The band from 87500 to 108000 kHz is inclusive
    // at both ends, and units, commas, signs, spaces, nan and inf are refused.
    for (const Case& c : {Case{"94.3", 94300}, Case{"95", 95000}, Case{"94300", 94300}, Case{"87.5", 87500},
                          Case{"108", 108000}, Case{"108000", 108000}, Case{"87500", 87500}, Case{"1e2", 100000},
                          Case{"87.4", 0}, Case{"108.05", 0}, Case{"87499", 0}, Case{"108001", 0}, Case{"80", 0},
                          Case{"200000", 0}, Case{"0", 0}, Case{"-94.3", 0}, Case{"96,3", 0}, Case{"", 0},
                          Case{"nan", 0}, Case{"inf", 0}, Case{"94.3MHz", 0}, Case{" 94.3", 0}}) {
        // 12345 lies outside the band, so finding it unchanged after a refusal shows that the
        // parser wrote nothing.
        uint32_t khz = 12345;
        const bool ok = cli::ParseFrequencyKhz(c.Text, khz);
        EXPECT_EQ(ok, c.Khz != 0) << c.Text;
        EXPECT_EQ(khz, c.Khz ? c.Khz : 12345u) << c.Text << ": a refused text must leave the result alone";
    }
}

} // namespace
