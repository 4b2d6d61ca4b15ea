// The compact JSON writer: string escaping, number layout, member order and undefined nodes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "json/json_object.h"
#include "util/utfconv.h"

using JSON::Value;

namespace {

// Make default-constructs a node and then assigns to it, so each test builds its node through
// Value's assignment for the argument's type: int64_t, double, wide string or a literal.
template <class T>
Value Make(T x) {
    Value v;
    v = x;
    return v;
}

// Hex writes printable ASCII units (0x20..0x7E) as they are and every other unit as <hex>, so
// control characters, surrogates and values above 0xFFFF stay legible in failure output; for
// example, L"a\n" gives "a<A>".
std::string Hex(std::wstring_view w) {
    std::string s;
    // The widest output piece is "<FFFFFFFF>" from wchar_t(-1): ten characters plus the
    // terminator, which fits in 16.
    char buf[16];
    for (wchar_t c : w) {
        if (c >= 0x20 && c < 0x7F) {
            s += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "<%X>", static_cast<unsigned>(c));
            s += buf;
        }
    }
    return s;
}

} // namespace

TEST(JsonWriter, EscapesOnlyWhatJsonRequiresPlusTheSolidus) {
    struct Case {
        std::wstring in;
        std::wstring out;  // without the enclosing quotation marks
    } cases[] = {
        {L"", L""},
        {L"plain text", L"plain text"},
        {L"\"", L"\\\""},
        {L"\\", L"\\\\"},
        {L"/", L"\\/"},
        {L"\b\t\n\f\r", L"\\b\\t\\n\\f\\r"},
        {std::wstring(1, L'\0'), L"\\u0000"},
        {L"\x01", L"\\u0001"},
        {L"\x0B", L"\\u000B"},
        {L"\x1F", L"\\u001F"},
        {L"\x7F", L"\x7F"},
        {L"\u00E9\u20AC\uFFFF", L"\u00E9\u20AC\uFFFF"},
        // A surrogate pair, as the parser stores it, is written unchanged.
        {std::wstring{wchar_t(0xD83C), wchar_t(0xDFB5)}, std::wstring{wchar_t(0xD83C), wchar_t(0xDFB5)}},
        // A surrogate without its partner is no character: it is written as an escape, which
        // strict readers accept where the bare unit would not be UTF-8.
        {std::wstring{wchar_t(0xD800)}, L"\\uD800"},
        {std::wstring{wchar_t(0xDFFF)}, L"\\uDFFF"},
        {std::wstring{L'a', wchar_t(0xDBFF), L'b'}, L"a\\uDBFFb"},
        {std::wstring{wchar_t(0xDC00), wchar_t(0xD800)}, L"\\uDC00\\uD800"},
        {std::wstring{wchar_t(0xD83C), wchar_t(0xD83C), wchar_t(0xDFB5)},
         std::wstring{L'\\', L'u', L'D', L'8', L'3', L'C', wchar_t(0xD83C), wchar_t(0xDFB5)}},
        {std::wstring{wchar_t(0xD83C), wchar_t(0xDFB5), wchar_t(0xDFB5)},
         std::wstring{wchar_t(0xD83C), wchar_t(0xDFB5), L'\\', L'u', L'D', L'F', L'B', L'5'}},
        {std::wstring{wchar_t(0xD83C), L'\n', wchar_t(0xDFB5)}, L"\\uD83C\\n\\uDFB5"},
        // A code point above U+FFFF from elsewhere is split into its pair.
        {L"\U0001F3B5", L"\\uD83C\\uDFB5"},
        {L"a\U0010FFFFb", L"a\\uDBFF\\uDFFFb"},
        {L"\U00010000", L"\\uD800\\uDC00"},
        {std::wstring{wchar_t(0x110000)}, L"\\uFFFD"},
        {std::wstring{wchar_t(-1), L'x'}, L"\\uFFFDx"},
        {L"\"/\t\x01", L"\\\"\\/\\t\\u0001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Hex(c.in));
        // Both sides go through Hex, so the two messages that gtest prints for a mismatch can be
        // compared unit by unit.
        EXPECT_EQ(Hex(JSON::PutJsonString(c.in)), Hex(L"\"" + c.out + L"\""));
        // A string node serialized by GetString must give exactly the same text as PutJsonString.
        EXPECT_EQ(Hex(Make(c.in).GetString()), Hex(L"\"" + c.out + L"\""));
    }
}

// The overload that takes a destination appends the quoted text after the existing content and
// returns that same object, which the address comparison checks.
TEST(JsonWriter, PutJsonStringAppendsToTheDestination) {
    std::wstring dst = L"x:";
    EXPECT_EQ(&JSON::PutJsonString(dst, L"a\n"), &dst);
    EXPECT_EQ(dst, L"x:\"a\\n\"");
}

// Integers print as plain decimals. Every finite double keeps a fraction or an exponent so that it
// reads back as a double: 100.0 rather than 100, and 1e16 rather than seventeen digits. The cases
// put the switch to exponent form between 1e-6 and 1e-7 and between 1e15 and 1e16. NaN and both
// infinities become null.
TEST(JsonWriter, NumbersAreLaidOutSoDoublesStayDoubles) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Value node;
        const wchar_t* text;
    } cases[] = {
        {Make<int64_t>(0), L"0"},
        {Make<int64_t>(-5), L"-5"},
        {Make<int64_t>(INT64_MAX), L"9223372036854775807"},
        {Make<int64_t>(INT64_MIN), L"-9223372036854775808"},
        {Make(0.0), L"0.0"},
        {Make(-0.0), L"-0.0"},
        {Make(100.0), L"100.0"},
        {Make(15.0), L"15.0"},
        {Make(1.5), L"1.5"},
        {Make(-2.5), L"-2.5"},
        {Make(0.1), L"0.1"},
        {Make(0.5), L"0.5"},
        {Make(1e-6), L"0.000001"},
        {Make(1e-7), L"1e-7"},
        {Make(1.5e-7), L"1.5e-7"},
        {Make(1e15), L"1000000000000000.0"},
        {Make(1e16), L"1e16"},
        {Make(5e-324), L"5e-324"},
        {Make(1.7976931348623157e308), L"1.7976931348623157e308"},
        {Make(std::numeric_limits<double>::quiet_NaN()), L"null"},
        {Make(inf), L"null"},
        {Make(-inf), L"null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Hex(c.text));
        EXPECT_EQ(c.node.GetString(), c.text);
    }
}

// Indexing an undefined node by number or key turns it into an array or object. SetTypeObject and
// SetTypeArray on fresh nodes give {} and []. No space follows any comma or colon.
TEST(JsonWriter, LiteralsContainersAndNestingHaveNoWhitespace) {
    Value v;
    v[L"list"][0] = int64_t{1};
    v[L"list"][1] = 2.5;
    v[L"list"][2] = L"x";
    v[L"list"][3] = JSON::LiteralNull;
    v[L"list"][4] = true;
    v[L"list"][5] = false;
    v[L"list"][6].SetTypeObject();
    v[L"list"][7].SetTypeArray();
    v[L"obj"].SetTypeObject();
    EXPECT_EQ(v.GetString(), L"{\"list\":[1,2.5,\"x\",null,true,false,{},[]],\"obj\":{}}");
}

// Keys sort by wide code unit. "" comes first and 'B' (0x42) precedes 'a' (0x61). "a\"" sits
// between "a" and "ab" because '"' (0x22) is less than 'b', and é (0xE9) comes last. The key's
// quotation mark is escaped in the output.
TEST(JsonWriter, MembersComeOutInAscendingCodeUnitOrder) {
    Value v;
    for (const wchar_t* key : {L"b", L"\u00E9", L"ab", L"a", L"B", L"", L"a\""})
        v[key] = int64_t{1};
    EXPECT_EQ(v.GetString(), L"{\"\":1,\"B\":1,\"a\":1,\"a\\\"\":1,\"ab\":1,\"b\":1,\"\u00E9\":1}");
}

// Index 1 is never assigned, so it stays undefined. The writer throws on reaching it, after "[1,"
// has already gone into the caller's string, and that partial text is not removed.
TEST(JsonWriter, UndefinedNodeThrowsAndKeepsWhatWasWritten) {
    const char* const kUndefined = "JSON value undefined: cannot generate text representation";
    Value array;
    array[0] = int64_t{1};
    array[2] = int64_t{3};
    std::wstring text = L"pre";
    try {
        array.GetString(text);
        ADD_FAILURE() << "no exception";
    } catch (const JSON::Exception& e) {
        EXPECT_STREQ(e.what(), kUndefined);
    }
    EXPECT_EQ(text, L"pre[1,");

    // An undefined node at the top level, whether default-constructed or assigned
    // LiteralUndefinedValue, throws before writing anything, so the destination stays "kept".
    for (const Value& node : {Value(), Make(JSON::LiteralUndefinedValue)}) {
        std::wstring out = L"kept";
        try {
            node.GetString(out);
            ADD_FAILURE() << "no exception";
        } catch (const JSON::Exception& e) {
            EXPECT_STREQ(e.what(), kUndefined);
        }
        EXPECT_EQ(out, L"kept");
    }
}

// GetString with a destination appends to it and returns a reference to that same string.
TEST(JsonWriter, GetStringAppendsAndReturnsTheCallersString) {
    std::wstring text = L"[";
    EXPECT_EQ(&Make<int64_t>(7).GetString(text), &text);
    EXPECT_EQ(text, L"[7");
}

namespace {

// UTF-8 that a strict reader accepts: well formed and free of encoded surrogates (ED A0..BF).
bool StrictUtf8(const std::string& s) {
    // The pair ED followed by A0..BF is the UTF-8 form of U+D800..U+DFFF. The loop stops one byte
    // early because it reads s[i + 1], and IsValidUTF8 then judges general well-formedness.
    for (size_t i = 0; i + 1 < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) == 0xED && static_cast<unsigned char>(s[i + 1]) >= 0xA0) return false;
    return text::IsValidUTF8(s);
}

// Units builds wide strings from raw numbers, so lone surrogates and values above 0x10FFFF can be
// expressed, which wide literals cannot hold.
std::wstring Units(std::initializer_list<unsigned> units) {
    std::wstring w;
    for (unsigned u : units) w += static_cast<wchar_t>(u);
    return w;
}

} // namespace

// The one-pass UTF-8 writer must give exactly the wide writer's text encoded as UTF-8.
TEST(JsonWriter, Utf8WriterGivesTheWideTextEncoded) {
    // All 32 units below 0x20, each of which the writer must escape.
    std::wstring controls;
    for (unsigned c = 0; c < 0x20; ++c) controls += static_cast<wchar_t>(c);
    const wchar_t pair[] = {wchar_t(0xD83C), wchar_t(0xDFB5)};
    std::vector<std::wstring> strings = {
        L"",
        L"plain",
        controls,
        L"\x7F\"\\/",
        L"\u00E9\u0080\u07FF\u0800\u20AC\uFFFF\uFEFF",
        Units({0xD83C, 0xDFB5}),           // stored pair: one 4-byte sequence
        L"x\U0001F3B5y\U0010FFFF",         // code points above U+FFFF: escaped pairs
        Units({0x110000, 0xFFFFFFFF, 'z'}),  // not characters at all
        Units({0xD800}),
        Units({0xDC00, 0xD800}),
        Units({'a', 0xDBFF}),
        Units({0xDFFF, 'b'}),
        Units({0xD83C, 0xD83C, 0xDFB5, 0xDFB5}),
        Units({0xD83C, '"', 0xDFB5}),
    };
    // Long strings, so that characters of every width and every escape meet the ends of the
    // writer's internal blocks at every offset.
    for (const std::wstring& filler : {std::wstring(L"a"), std::wstring(L"\u00E9"), std::wstring(L"\u20AC"),
                                       std::wstring(L"\n"), std::wstring(L"\x01"), std::wstring(pair, 2),
                                       Units({0xD800}), std::wstring(L"\U0001F3B5")}) {
        for (size_t count : {300u, 1000u, 1365u, 1366u, 2047u, 2048u, 4095u, 4096u, 5000u}) {
            std::wstring s;
            for (size_t i = 0; i < count; ++i) s += filler;
            strings.push_back(s);
            // The leading "x" shifts every filler copy by one unit. The trailing pair, or on the
            // next line a lone high surrogate, puts a valid and a dangling surrogate at the very
            // end of the string.
            strings.push_back(L"x" + s + std::wstring(pair, 2));
            strings.push_back(s + Units({0xD83C}));
        }
    }
    for (size_t i = 0; i < strings.size(); ++i) {
        SCOPED_TRACE(i);
        const std::wstring& s = strings[i];
        // Each string is checked as a bare string node and also as the key and value of an object
        // that carries a number array, so keys and mixed content reach the UTF-8 writer too.
        for (const Value& node : {Make(s), [&] {
                 Value object;
                 object[s] = s;
                 object[L"n"][0] = int64_t{-12};
                 object[L"n"][1] = 0.25;
                 object[L"n"][2] = JSON::LiteralNull;
                 return object;
             }()}) {
            const std::wstring wide = node.GetString();
            const std::string utf8 = node.GetStringUTF8();
            // The UTF-8 writer's bytes must equal the wide text converted afterwards. The first 16
            // units, in Hex form, label any failure.
            ASSERT_EQ(utf8, text::UTF16_UTF8(wide)) << Hex(s.substr(0, 16));
            EXPECT_TRUE(StrictUtf8(utf8)) << Hex(s.substr(0, 16));
            Value back;
            ASSERT_TRUE(Value::Parse(utf8, back)) << Hex(s.substr(0, 16));
            // A read-back string keeps units up to 0xFFFF, splits each code point up to 0x10FFFF
            // into a pair, and turns anything larger into U+FFFD. For 0x1F3B5: 0x1F3B5 - 0x10000 =
            // 0xF3B5, so the pair is 0xD800 + 0x3C = 0xD83C and 0xDC00 + 0x3B5 = 0xDFB5.
            if (node.Type() == JSON::typeString) {
                // Every unit reads back; what is not a 16-bit unit as its pair or U+FFFD.
                std::wstring units;
                for (wchar_t w : s) {
                    const uint32_t c = static_cast<uint32_t>(w);
                    if (c <= 0xFFFF)
                        units += w;
                    else if (c <= 0x10FFFF)
                        units += Units({0xD800 + ((c - 0x10000) >> 10), 0xDC00 + ((c - 0x10000) & 0x3FF)});
                    else
                        units += Units({0xFFFD});
                }
                EXPECT_TRUE(static_cast<const JSON::MyString_t&>(back) == units) << Hex(s.substr(0, 16));
            }
            // The appending overload must leave "prefix" in place and add exactly the same bytes
            // after it.
            std::string appended = "prefix";
            EXPECT_EQ(node.GetStringUTF8(appended), "prefix" + utf8);
        }
    }
}

TEST(JsonWriter, Utf8WriterSpellsEachCharacterAsExpected) {
    struct Case {
        std::wstring in;
        std::string out;  // without the enclosing quotation marks
    } cases[] = {
        {L"\b\t\n\f\r\x01\x1F", "\\b\\t\\n\\f\\r\\u0001\\u001F"},
        {L"\"\\/\x7F", "\\\"\\\\\\/\x7F"},
        {L"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"},
        {Units({0xD83C, 0xDFB5}), "\xF0\x9F\x8E\xB5"},
        {L"\U0001F3B5", "\\uD83C\\uDFB5"},
        {Units({0xD800}), "\\uD800"},
        {Units({0xDFB5, 0xD83C}), "\\uDFB5\\uD83C"},
        {Units({0x110000}), "\\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Hex(c.in));
        EXPECT_EQ(Make(c.in).GetStringUTF8(), "\"" + c.out + "\"");
    }
}

// The UTF-8 writer also keeps what it wrote before the undefined element at index 1: here "pre["
// plus é as C3 A9, its quotes, and a comma.
TEST(JsonWriter, Utf8WriterKeepsWhatItWroteBeforeAnUndefinedNode) {
    Value array;
    array[0] = L"\u00E9";
    array[2] = int64_t{3};
    std::string text = "pre";
    EXPECT_THROW(array.GetStringUTF8(text), JSON::Exception);
    EXPECT_EQ(text, "pre[\"\xC3\xA9\",");
}
