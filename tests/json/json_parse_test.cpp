// The JSON text parser, the tree builder and the whole-text and file entry points.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "json/json_parse.h"
#include "support/temp_dir.h"
#include "support/vtable_slot.h"
#include "util/numtext.h"
#include "util/utfconv.h"

using JSON::ParseError_t;
using JSON::Value;

namespace {

// Tests the JSON parser in two ways: through the whole-text entry points (Value::Parse,
// Value::ParseFile, and Parser::Parse with a string), and by feeding a Parser one character at a
// time through ParseWith. ParseWith attaches a ParsingBuilder so the built Value, the parser's
// error code and the builder's exception text can all be checked. Feed chooses between stopping at
// the first complete value, as the whole-text entry points do, and feeding every character
// followed by the end of the stream, which refuses trailing text. Other tests record callback
// events, drive the builder with hand-made event sequences, and pin the virtual slot order of the
// callback and parser interfaces.
enum class Feed {
    Whole,       // like the whole-text entry points: stop once a value is complete
    CharByChar,  // every character, then the end of the text
};

// ok is true only when every character, and the end of the stream, were accepted and the parser
// stands in its final state. code is read even after the builder has thrown.
struct Outcome {
    bool ok = false;
    ParseError_t code = JSON::errorSuccess;
    std::string what;  // text of the exception the builder threw, if any
};

// Runs a Parser with a ParsingBuilder on node so that both the error code and the text the
// builder throws can be seen.
Outcome ParseWith(std::wstring_view text, Value& node, Feed feed = Feed::Whole, uint32_t maxNesting = 0) {
    // The builder writes the tree into node, and the parser reports each event to the builder.
    JSON::ParsingBuilder builder(&node);
    JSON::Parser parser(&builder);
    // The default of 0 is passed through unchanged; the nesting test passes 2 to make a shallow
    // text exceed the limit.
    parser.SetMaxNesting(maxNesting);
    Outcome out;
    try {
        bool ok = true;
        for (wchar_t c : text) {
            // In Whole mode a NUL character ends the text, as in a C string, so "\"a\0b\"" then
            // reports an unclosed string.
            if (feed == Feed::Whole && c == 0) break;
            ok = parser.Parse(static_cast<char32_t>(c));
            // Whole mode stops as soon as a value is complete, so trailing text is never fed.
            // CharByChar feeds it and lets the parser refuse it.
            if (!ok || (feed == Feed::Whole && parser.IsFinalState())) break;
        }
        // The end of the stream is signalled in both modes, so a text that ends mid-value, such as
        // "[1" or "1.", reports its error here.
        if (ok) ok = parser.ParseEndStream();
        out.ok = ok && parser.IsFinalState();
    } catch (const JSON::Exception& e) {
        // The builder throws on a syntax error, so out.ok stays false. The error code is still
        // read from the parser below.
        out.what = e.what();
    }
    out.code = parser.GetLastError();
    return out;
}

// For cases that need only the outcome and not the tree.
Outcome ParseWith(std::wstring_view text, Feed feed = Feed::Whole) {
    Value node;
    return ParseWith(text, node, feed);
}

// Keeps trace output readable: each character outside printable ASCII is written as its decimal
// value, so a tab shows as <9>.
std::string Printable(std::wstring_view w) {
    std::string s;
    for (wchar_t c : w) {
        if (c >= 0x20 && c < 0x7F) {
            s += static_cast<char>(c);
        } else {
            s += '<';
            s += std::to_string(static_cast<unsigned long>(c));
            s += '>';
        }
    }
    return s;
}

// For example, Nested(2) gives "[[]]".
std::wstring Nested(size_t depth) { return std::wstring(depth, L'[') + std::wstring(depth, L']'); }

// Each byte becomes one wide character, which keeps ASCII paths as they are.
std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

} // namespace

TEST(JsonParse, MalformedTextsFailWithTheirCodeAndText) {
    // The error is reported where the text first goes wrong: in "[1:2]" the colon cannot follow a
    // digit, one byte order mark is skipped but a second is not, and "\"\\" ends inside an escape.
    struct Case {
        std::wstring text;
        ParseError_t code;
        const char* what;
    } cases[] = {
        {L"", JSON::errorValueExpected, "value expected"},
        {L" \t\r\n", JSON::errorValueExpected, "value expected"},
        {L"[1,]", JSON::errorValueExpected, "value expected"},
        {L"[,1]", JSON::errorValueExpected, "value expected"},
        {L"[", JSON::errorValueExpected, "value expected"},
        {L"]", JSON::errorValueExpected, "value expected"},
        {L"+1", JSON::errorValueExpected, "value expected"},
        {L".5", JSON::errorValueExpected, "value expected"},
        {L"'a'", JSON::errorValueExpected, "value expected"},
        {L"True", JSON::errorValueExpected, "value expected"},
        {L"\v1", JSON::errorValueExpected, "value expected"},
        {L"\u00A01", JSON::errorValueExpected, "value expected"},
        {L"\uFEFF\uFEFF1", JSON::errorValueExpected, "value expected"},
        {L"{\"a\":}", JSON::errorValueExpected, "value expected"},
        {L"[1}", JSON::errorMismatchSquareBrackets, "mismatch or unclosed square brackets"},
        {L"[[]}", JSON::errorCommaOrRBracketExpected, "comma or right square bracket expected"},
        {L"[1 2]", JSON::errorCommaOrRBracketExpected, "comma or right square bracket expected"},
        {L"[true", JSON::errorCommaOrRBracketExpected, "comma or right square bracket expected"},
        {L"[true false]", JSON::errorCommaOrRBracketExpected, "comma or right square bracket expected"},
        {L"[\"a\"", JSON::errorCommaOrRBracketExpected, "comma or right square bracket expected"},
        {L"{\"a\":1]", JSON::errorMismatchCurlyBraces, "mismatch or unclosed curly braces"},
        {L"{\"a\":[]]", JSON::errorCommaOrRBraceExpected, "comma or right curly brace expected"},
        {L"{\"a\":1,}", JSON::errorQuotedKeystringExpected, "key string expected"},
        {L"{1:2}", JSON::errorQuotedKeystringExpected, "key string expected"},
        {L"{,}", JSON::errorQuotedKeystringExpected, "key string expected"},
        {L"{", JSON::errorQuotedKeystringExpected, "key string expected"},
        {L"{\"a\" 1}", JSON::errorColonSeparatorExpected, "colon separator expected"},
        {L"{\"a\"", JSON::errorColonSeparatorExpected, "colon separator expected"},
        {L"{\"a\":1 \"b\":2}", JSON::errorCommaOrRBraceExpected, "comma or right curly brace expected"},
        {L"{\"a\":\"b\"", JSON::errorCommaOrRBraceExpected, "comma or right curly brace expected"},
        {L"\"a\tb\"", JSON::errorInvalidCharacterInString, "invalid character in string"},
        {L"\"a\nb\"", JSON::errorInvalidCharacterInString, "invalid character in string"},
        {L"\"\x01\"", JSON::errorInvalidCharacterInString, "invalid character in string"},
        {L"{\"k\te\":1}", JSON::errorInvalidCharacterInString, "invalid character in string"},
        {L"\"\\u00g9\"", JSON::errorInvalidEscapeSequence, "invalid escape sequence in string"},
        {L"\"\\u00G9\"", JSON::errorInvalidEscapeSequence, "invalid escape sequence in string"},
        {L"\"\\u00\u00E9\"", JSON::errorInvalidEscapeSequence, "invalid escape sequence in string"},
        {L"\"\\u12\"", JSON::errorInvalidEscapeSequence, "invalid escape sequence in string"},
        {L"\"\\x41\"", JSON::errorInvalidEscapeSequence, "invalid escape sequence in string"},
        {L"\"\\N\"", JSON::errorInvalidEscapeSequence, "invalid escape sequence in string"},
        {L"\"\\U0041\"", JSON::errorInvalidEscapeSequence, "invalid escape sequence in string"},
        {L"-", JSON::errorNumberDigitExpected, "number digit expected"},
        {L"-a", JSON::errorNumberDigitExpected, "number digit expected"},
        {L"1.", JSON::errorNumberDigitExpected, "number digit expected"},
        {L"[1.]", JSON::errorNumberDigitExpected, "number digit expected"},
        {L"1e", JSON::errorNumberDigitExpected, "number digit expected"},
        {L"1e+", JSON::errorNumberDigitExpected, "number digit expected"},
        {L"9223372036854775808", JSON::errorIntegerDigitsOverflow, "integer digits overflow"},
        {L"-9223372036854775809", JSON::errorIntegerDigitsOverflow, "integer digits overflow"},
        {L"123456789012345678901", JSON::errorIntegerDigitsOverflow, "integer digits overflow"},
        {L"0.10000000000000000000", JSON::errorFractionDigitsOverflow, "fractional digits overflow"},
        {L"1e10000000000000000000", JSON::errorExponentDigitsOverflow, "exponent digits overflow"},
        {L"01", JSON::errorWrongNumberSyntax, "wrong number syntax"},
        {L"-01", JSON::errorWrongNumberSyntax, "wrong number syntax"},
        {L"1x", JSON::errorWrongNumberSyntax, "wrong number syntax"},
        {L"1.5.3", JSON::errorWrongNumberSyntax, "wrong number syntax"},
        {L"1e5e", JSON::errorWrongNumberSyntax, "wrong number syntax"},
        {L"[1:2]", JSON::errorWrongNumberSyntax, "wrong number syntax"},
        {L"1,2", JSON::errorInvalidCommaChar, "invalid comma character"},
        {L"tru", JSON::errorWrongLiteralChar, "wrong literal character"},
        {L"trUe", JSON::errorWrongLiteralChar, "wrong literal character"},
        {L"nul", JSON::errorWrongLiteralChar, "wrong literal character"},
        {L"[fals]", JSON::errorWrongLiteralChar, "wrong literal character"},
        {L"1]", JSON::errorExtraBraceOrBracket, "misplaced extra brace or bracket"},
        {L"0}", JSON::errorExtraBraceOrBracket, "misplaced extra brace or bracket"},
        {L"\"abc", JSON::errorUnclosedString, "unclosed string"},
        {L"{\"ab", JSON::errorUnclosedString, "unclosed string"},
        {L"\"\\", JSON::errorInvalidEscapeSequence, "invalid escape sequence in string"},
        {std::wstring(L"\"a\0b\"", 5), JSON::errorUnclosedString, "unclosed string"},
        {L"[1", JSON::errorUnclosedBracketOrBrace, "unclosed/missing brace or bracket"},
        {L"{\"a\":[1,2", JSON::errorUnclosedBracketOrBrace, "unclosed/missing brace or bracket"},
        {L"{\"a\":1", JSON::errorUnclosedBracketOrBrace, "unclosed/missing brace or bracket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Printable(c.text));
        const Outcome out = ParseWith(c.text);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.code, c.code);
        EXPECT_EQ(out.what, c.what);
        Value node;
        // Every malformed text must also be refused by Value::Parse and by a bare Parser given the
        // whole text.
        EXPECT_FALSE(Value::Parse(c.text, node));
        JSON::Parser parser;
        if (c.code != JSON::errorSuccess) {
            EXPECT_FALSE(parser.Parse(c.text, true));
        }
    }
}

TEST(JsonParse, ValidTextsBuildTheTreeTheyDescribe) {
    struct Case {
        const wchar_t* text;
        const wchar_t* written;
    } cases[] = {
        {L"[]", L"[]"},
        {L"{}", L"{}"},
        {L"[[]]", L"[[]]"},
        {L"[{}]", L"[{}]"},
        {L"{\"a\":{}}", L"{\"a\":{}}"},
        {L"{\"a\":[]}", L"{\"a\":[]}"},
        {L"[[],[[]],{}]", L"[[],[[]],{}]"},
        {L" \t\r\n{ \"b\" : 1 ,\n\"a\" : [ true , false , null ] }\r\n", L"{\"a\":[true,false,null],\"b\":1}"},
        {L"[1,[2,[3,{\"k\":[]}]]]", L"[1,[2,[3,{\"k\":[]}]]]"},
        {L"{\"\":0}", L"{\"\":0}"},
        {L"\"s\"", L"\"s\""},
        {L"12", L"12"},
        {L"true", L"true"},
        {L"null", L"null"},
        {L"false", L"false"},
        {L"0", L"0"},
        {L"-0", L"0"},
        {L"9223372036854775807", L"9223372036854775807"},
        {L"-9223372036854775808", L"-9223372036854775808"},
        {L"1.0", L"1.0"},
        {L"-0.0", L"-0.0"},
        {L"0.0", L"0.0"},
        {L"1e5", L"100000.0"},
        {L"1E5", L"100000.0"},
        {L"1e+2", L"100.0"},
        {L"1e-2", L"0.01"},
        {L"0.5", L"0.5"},
        {L"-1.25", L"-1.25"},
        {L"25e-1", L"2.5"},
        {L"[1.5,-2]", L"[1.5,-2]"},
        {L"\"\\b\\f\\n\\r\\t\\\"\\/\\\\\"", L"\"\\b\\f\\n\\r\\t\\\"\\/\\\\\""},
        {L"\"\\u0041\\u00E9\\u001F\"", L"\"A\u00E9\\u001F\""},
        {L"\"\\uFEFF\"", L"\"\uFEFF\""},
        // Hexadecimal digits of either case; the writer spells escapes in upper case.
        {L"\"\\u00e9\\u00C9\\u0a0b\\u001f\"", L"\"\u00E9\u00C9\u0A0B\\u001F\""},
        {L"\"\\uabcd\\uAbCd\\ud83c\\udfb5\"", L"\"\uABCD\uABCD\xD83C\xDFB5\""},
        {L"{\"\\u004b\":\"\\u002f\"}", L"{\"K\":\"\\/\"}"},
        {L"\"\u00E9\u20AC\x7F\"", L"\"\u00E9\u20AC\x7F\""},
        // Characters above U+FFFF are stored as surrogate units, escaped or not.
        {L"\"\\uD83C\\uDFB5\"", L"\"\xD83C\xDFB5\""},
        {L"\"\U0001F3B5\"", L"\"\xD83C\xDFB5\""},
        {L"{\"\U0001F3B5\":1}", L"{\"\xD83C\xDFB5\":1}"},
        {L"\uFEFF[1]", L"[1]"},
        {L"\uFEFF 7", L"7"},
        // A repeated key: the later value wins.
        {L"{\"a\":1,\"a\":2}", L"{\"a\":2}"},
        {L"{\"a\":{\"x\":1},\"b\":0,\"a\":[2]}", L"{\"a\":[2],\"b\":0}"},
        // A key the builder might have used internally is an ordinary key, wherever it stands,
        // so what the writer makes of such an object parses again.
        {L"{\"temporary_key\":1}", L"{\"temporary_key\":1}"},
        {L"{\"b\":1,\"temporary_key\":2}", L"{\"b\":1,\"temporary_key\":2}"},
        {L"{\"temporary_key\":1,\"b\":2}", L"{\"b\":2,\"temporary_key\":1}"},
        {L"{\"a\":1,\"temporary_key\":2,\"b\":3}", L"{\"a\":1,\"b\":3,\"temporary_key\":2}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Printable(c.text));
        Value node;
        ASSERT_TRUE(Value::Parse(c.text, node));
        EXPECT_EQ(node.GetString(), c.written);
        Value viaChars;
        // The same text fed character by character must build an identical tree.
        const Outcome out = ParseWith(c.text, viaChars, Feed::CharByChar);
        EXPECT_TRUE(out.ok) << out.what;
        EXPECT_EQ(viaChars.GetString(), c.written);
    }
}

// A point or an exponent makes a double even when the value is whole, as in 15.0 or 1e0. -0 stays
// an integer, while -0.0 keeps its sign bit.
TEST(JsonParse, NumbersWithAPointOrExponentAreDoubles) {
    struct Case {
        const wchar_t* text;
        JSON::ObjectType_t type;
    } cases[] = {
        {L"15", JSON::typeIntNumber}, {L"-0", JSON::typeIntNumber},   {L"15.0", JSON::typeDblNumber},
        {L"1e0", JSON::typeDblNumber}, {L"-0.0", JSON::typeDblNumber}, {L"2E3", JSON::typeDblNumber},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Printable(c.text));
        Value node;
        ASSERT_TRUE(Value::Parse(c.text, node));
        EXPECT_EQ(node.Type(), c.type);
    }
    Value node;
    ASSERT_TRUE(Value::Parse(L"-9223372036854775808", node));
    EXPECT_EQ(static_cast<int64_t>(node), INT64_MIN);
    ASSERT_TRUE(Value::Parse(L"1e5", node));
    EXPECT_EQ(static_cast<double>(node), 100000.0);
    ASSERT_TRUE(Value::Parse(L"-0.0", node));
    EXPECT_TRUE(std::signbit(static_cast<double>(node)));
}

// Number texts are read with correct rounding: what the writer makes of any double reads back
// as that very double, subnormals and the extremes included, and decimal texts land on the
// double nearest to them.
TEST(JsonParse, DoublesReadBackExactly) {
    // Writes d through Value's writer and parses the text back, comparing bit patterns with memcmp
    // so that -0.0 and 0.0 count as different.
    const auto readBack = [](double d) {
        Value in;
        in = d;
        Value out;
        if (!Value::Parse(in.GetString(), out) || out.Type() != JSON::typeDblNumber) return false;
        const double r = static_cast<double>(out);
        return std::memcmp(&r, &d, sizeof d) == 0;
    };
    // The list includes the smallest subnormal, values on either side of the normal range's lower
    // edge, the largest finite double, 2^53 + 1 and -0.0.
    for (double d : {5e-324, 2.2250738585072009e-308, 2.2250738585072014e-308, 1.7976931348623157e308, 0.1,
                     1.5e-7, 123456789012345680.0, 9007199254740993.0, -0.0, 1e23, 8.41e21, 5e-310}) {
        EXPECT_TRUE(readBack(d)) << Printable(cmn::float2wstr(d));
    }
    // The fixed seed makes any failure repeat from run to run. Random 64-bit patterns are
    // reinterpreted as doubles, NaN and infinity are skipped, and only the first five failures are
    // printed.
    std::mt19937_64 random(20261211);
    size_t failures = 0;
    for (int i = 0; i < 200000; ++i) {
        uint64_t bits = random();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (std::isfinite(d) && !readBack(d) && ++failures <= 5) ADD_FAILURE() << Printable(cmn::float2wstr(d));
    }
    EXPECT_EQ(failures, 0u);

    // Zeros count however many there are: the exponent absorbs the fraction's length before
    // anything is limited, and a digit far behind the point still decides a halfway case.
    const std::wstring millionZeros(1000000, L'0');
    const std::wstring thousandZeros(1000, L'0');
    // Worked cases: "0." plus a million zeros plus "1e1000001" puts the 1 at 10^-1000001, and the
    // exponent brings it back to 1.0. Without an exponent the same digits underflow to 0.0.
    // 9007199254740993 lies halfway between 9007199254740992 and 9007199254740994, so it ties to
    // even, while any nonzero digit after it, however far back, rounds it up.
    struct Case {
        std::wstring text;
        double value;
    } decimals[] = {
        {L"0.1", 0.1}, {L"98.5", 98.5}, {L"1.7976931348623157e308", 1.7976931348623157e308},
        {L"4.9406564584124654e-324", 5e-324}, {L"2e-324", 0.0}, {L"1e400", INFINITY},
        {L"9007199254740993.0", 9007199254740992.0},  // halfway: ties to even
        {L"9007199254740993.00000000000000000000000000000000000000000000001", 9007199254740994.0},
        {L"0.000000000000000000000000000000000000000000000000000000000000000000000000001", 1e-75},
        {L"0." + millionZeros + L"1e1000001", 1.0},
        {L"0." + millionZeros + L"1e1000000", 0.1},
        {L"0." + millionZeros + L"25E+1000001", 2.5},
        {L"-0." + millionZeros + L"1e1000001", -1.0},
        {L"0." + millionZeros + millionZeros + L"5e2000000", 0.5},
        {L"0." + millionZeros + L"1e1000310", INFINITY},
        {L"0." + millionZeros + L"1", 0.0},
        {L"1." + millionZeros + L"1e-1", 0.1},
        {L"1." + millionZeros + L"1e1000000", INFINITY},
        {L"9007199254740993." + thousandZeros + L"1", 9007199254740994.0},
        {L"9007199254740993." + thousandZeros, 9007199254740992.0},
        {L"9007199254740993." + millionZeros + L"1", 9007199254740994.0},
        {L"0.5e9223372036854775807", INFINITY},
        {L"0.5e-9223372036854775807", 0.0},
        {L"5." + thousandZeros + L"1e-9223372036854775807", 0.0},
        {L"0." + thousandZeros + L"5e-9223372036854775807", 0.0},
    };
    for (const auto& c : decimals) {
        SCOPED_TRACE(Printable(c.text.substr(0, 40)) + "... " + std::to_string(c.text.size()) + " characters");
        // Both feed modes must give the same double.
        for (Feed feed : {Feed::Whole, Feed::CharByChar}) {
            Value node;
            ASSERT_TRUE(ParseWith(c.text, node, feed).ok);
            ASSERT_EQ(node.Type(), JSON::typeDblNumber);
            EXPECT_EQ(static_cast<double>(node), c.value);
        }
        Value node;
        // The UTF-8 overload must round the same way after the text is converted.
        ASSERT_TRUE(Value::Parse(text::UTF16_UTF8(c.text), node));
        EXPECT_EQ(static_cast<double>(node), c.value);
    }
}

// Value::Parse keeps the first complete value and ignores the rest, while character-by-character
// feeding reports errorInvalidEndStreamChars. Trailing whitespace alone is accepted in both modes.
TEST(JsonParse, TextAfterTheValueIsIgnoredWholeButRefusedCharByChar) {
    struct Case {
        const wchar_t* text;
        const wchar_t* written;
    } cases[] = {
        {L"{} x", L"{}"}, {L"[1]]", L"[1]"}, {L"1 2", L"1"},
        {L"truex", L"true"}, {L"\"a\"b", L"\"a\""}, {L"{}{}", L"{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Printable(c.text));
        Value node;
        ASSERT_TRUE(Value::Parse(c.text, node));
        EXPECT_EQ(node.GetString(), c.written);
        const Outcome out = ParseWith(c.text, Feed::CharByChar);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.code, JSON::errorInvalidEndStreamChars);
        EXPECT_EQ(out.what, "invalid end stream chars");
    }
    EXPECT_TRUE(ParseWith(L"[1] \t\r\n", Feed::CharByChar).ok);
}

TEST(JsonParse, WholeTextsNestDeeperThan512Fail) {
    Value node;
    // Exactly Value::MaxParseNesting levels are accepted, and one more is refused.
    EXPECT_TRUE(Value::Parse(Nested(Value::MaxParseNesting), node));
    EXPECT_FALSE(Value::Parse(Nested(Value::MaxParseNesting + 1), node));
    EXPECT_FALSE(Value::Parse(Nested(200000), node));

    std::wstring objects;
    // The loop runs MaxParseNesting + 1 times, so the objects are nested one level past the limit,
    // with 1 in the innermost one.
    for (uint32_t i = 0; i <= Value::MaxParseNesting; ++i) objects += L"{\"a\":";
    objects += L"1" + std::wstring(Value::MaxParseNesting + 1, L'}');
    EXPECT_FALSE(Value::Parse(objects, node));

    // With a limit of 2, "[{\"a\":[1]}]" opens a third level and fails, while "[{\"a\":1}]" stays
    // within two and passes.
    const Outcome out = ParseWith(L"[{\"a\":[1]}]", node, Feed::Whole, 2);
    EXPECT_EQ(out.code, JSON::errorNestingTooDeep);
    EXPECT_EQ(out.what, "nesting too deep");
    EXPECT_TRUE(ParseWith(L"[{\"a\":1}]", node, Feed::Whole, 2).ok);
}

TEST(JsonParse, ParserWithoutLimitHandlesDeepNestingWithoutRecursion) {
    JSON::Parser parser;
    // A bare Parser, with no builder and no limit set, accepts 200000 levels that Value::Parse
    // refuses.
    EXPECT_TRUE(parser.Parse(Nested(200000), true));
    EXPECT_TRUE(parser.IsFinalState());
}

TEST(JsonParse, ErrorCodesHaveFixedTexts) {
    // Texts are indexed by error code, 0 through 21.
    const char* const texts[] = {
        "no error",
        "value expected",
        "invalid end stream chars",
        "mismatch or unclosed square brackets",
        "comma or right square bracket expected",
        "mismatch or unclosed curly braces",
        "key string expected",
        "colon separator expected",
        "comma or right curly brace expected",
        "invalid character in string",
        "invalid escape sequence in string",
        "number digit expected",
        "integer digits overflow",
        "fractional digits overflow",
        "exponent digits overflow",
        "wrong number syntax",
        "invalid comma character",
        "wrong literal character",
        "misplaced extra brace or bracket",
        "unclosed string",
        "unclosed/missing brace or bracket",
        "nesting too deep",
    };
    for (uint32_t code = 0; code < std::size(texts); ++code) {
        SCOPED_TRACE(code);
        EXPECT_STREQ(JSON::ParseErrorText(static_cast<ParseError_t>(code)), texts[code]);
    }
    // 22 is the first code past the table; it and the all-ones value both fall back to the same
    // text.
    EXPECT_STREQ(JSON::ParseErrorText(static_cast<ParseError_t>(22)), "unidentified parser error");
    EXPECT_STREQ(JSON::ParseErrorText(static_cast<ParseError_t>(0xFFFFFFFF)), "unidentified parser error");
}

TEST(JsonParse, FirstErrorSticksUntilReset) {
    Value node;
    JSON::ParsingBuilder builder(&node);
    JSON::Parser parser(&builder);
    // The builder throws on the syntax error. The parser stays in error afterwards, refuses
    // further characters and keeps reporting the first error.
    EXPECT_THROW(parser.Parse(U']'), JSON::Exception);
    EXPECT_TRUE(parser.IsError());
    EXPECT_FALSE(parser.Parse(U'1'));
    EXPECT_EQ(parser.GetLastError(), JSON::errorValueExpected);

    // Reset also resets the builder, so the same node is filled afresh.
    parser.Reset();
    EXPECT_FALSE(parser.IsError());
    EXPECT_EQ(parser.GetLastError(), JSON::errorSuccess);
    // An unfinished text with the end of the stream fails; the next Reset must clear that error as
    // well.
    EXPECT_FALSE(parser.Parse(L"{\"a\":[1,", true));
    parser.Reset();
    EXPECT_TRUE(parser.Parse(L"[2]", true));
    EXPECT_EQ(node.GetString(), L"[2]");
}

TEST(JsonParse, TextMayArriveInPieces) {
    Value node;
    JSON::ParsingBuilder builder(&node);
    JSON::Parser parser(&builder);
    EXPECT_TRUE(parser.Parse(L"{\"key\":[1", false));
    EXPECT_FALSE(parser.IsFinalState());
    EXPECT_TRUE(parser.Parse(L"2,\"a\\u00", false));
    EXPECT_TRUE(parser.Parse(L"E9\"]}", true));
    EXPECT_EQ(node.GetString(), L"{\"key\":[12,\"a\u00E9\"]}");
}

TEST(JsonParse, EventsFollowTheTextAndEscapedSurrogatesArriveUnitByUnit) {
    // Records each event as a short string, with key and value characters given as decimal code
    // points.
    struct Recorder : JSON::IParserCallback {
        std::vector<std::string> events;
        void Reset() override { events.push_back("reset"); }
        void SyntaxError(ParseError_t code) override { events.push_back("error " + std::to_string(code)); }
        void ObjectBegin() override { events.push_back("{"); }
        void ObjectNext() override { events.push_back("{,"); }
        void ObjectEnd() override { events.push_back("}"); }
        void ArrayBegin() override { events.push_back("["); }
        void ArrayNext() override { events.push_back("[,"); }
        void ArrayEnd() override { events.push_back("]"); }
        void KeyStringBegin() override { events.push_back("key"); }
        void KeyStringChar(char32_t c) override { events.push_back("k" + std::to_string(c)); }
        void KeyStringEnd() override { events.push_back("/key"); }
        void ValueStringBegin() override { events.push_back("str"); }
        void ValueStringChar(char32_t c) override { events.push_back("v" + std::to_string(c)); }
        void ValueStringEnd() override { events.push_back("/str"); }
        void ValueLiteral(JSON::LiteralValue_t l) override { events.push_back("lit" + std::to_string(l)); }
        void ValueNumberInt(int64_t v) override { events.push_back("int" + std::to_string(v)); }
        void ValueNumberDbl(double v) override { events.push_back("dbl" + std::to_string(v)); }
    } rec;
    JSON::Parser parser(&rec);
    EXPECT_TRUE(parser.Parse(L"{\"k\":[1,\"\\uD83C\\uDFB5\"],\"n\":null,\"d\":0.5}", true));
    // The escaped surrogate pair arrives as two characters, 55356 and 57269, not as one combined
    // code point. Commas produce "[," and "{,", the colon produces no event, and "dbl0.500000" is
    // std::to_string's six decimals.
    const std::vector<std::string> expected = {
        "{", "key", "k107", "/key", "[", "int1", "[,", "str", "v55356", "v57269", "/str", "]",
        "{,", "key", "k110", "/key", "lit1", "{,", "key", "k100", "/key", "dbl0.500000", "}",
    };
    EXPECT_EQ(rec.events, expected);

    rec.events.clear();
    parser.Reset();
    EXPECT_FALSE(parser.Parse(L"[1,]", true));
    // After Reset the callback first receives "reset"; "[1,]" then ends in SyntaxError with code
    // 1, "value expected" in the table above.
    EXPECT_EQ(rec.events, (std::vector<std::string>{"reset", "[", "int1", "[,", "error 1"}));
}

TEST(JsonParse, CallbackNeedsToOverrideOnlyTheEventsItWants) {
    // Only ValueNumberInt is overridden; the other events fall to the interface's defaults.
    struct IntsOnly : JSON::IParserCallback {
        std::vector<int64_t> ints;
        void ValueNumberInt(int64_t v) override { ints.push_back(v); }
    } cb;
    std::unique_ptr<JSON::IParser> parser = JSON::CreateParser(&cb);
    ASSERT_NE(parser, nullptr);
    EXPECT_EQ(parser->GetCallback(), &cb);
    for (wchar_t c : std::wstring_view(L"[1,{\"a\":\"x\"},true,2.5,-3]")) ASSERT_TRUE(parser->Parse(c));
    EXPECT_TRUE(parser->ParseEndStream());
    EXPECT_TRUE(parser->IsFinalState());
    // 2.5 is a double and reaches ValueNumberDbl, so only 1 and -3 are collected.
    EXPECT_EQ(cb.ints, (std::vector<int64_t>{1, -3}));
}

TEST(JsonParse, BuilderRefusesInconsistentEvents) {
    using JSON::ParsingBuilder;
    struct Case {
        const char* label;
        std::function<void(ParsingBuilder&)> events;
        const char* expected;
    } cases[] = {
        {"object end with nothing open", [](ParsingBuilder& b) { b.ObjectEnd(); }, "stack exhausted"},
        {"array end with nothing open", [](ParsingBuilder& b) { b.ArrayEnd(); }, "stack exhausted"},
        {"object comma with nothing open", [](ParsingBuilder& b) { b.ObjectNext(); },
         "stack must not be empty within object"},
        {"key end with nothing open",
         [](ParsingBuilder& b) {
             b.KeyStringBegin();
             b.KeyStringEnd();
         },
         "stack must not be empty within object"},
        {"array comma with nothing open", [](ParsingBuilder& b) { b.ArrayNext(); },
         "stack must not be empty within array"},
        {"object comma inside an array",
         [](ParsingBuilder& b) {
             b.ArrayBegin();
             b.ValueNumberInt(1);
             b.ObjectNext();
         },
         "internal error"},
        {"key inside an array",
         [](ParsingBuilder& b) {
             b.ArrayBegin();
             b.KeyStringBegin();
             b.KeyStringEnd();
         },
         "internal error"},
        {"array comma inside an object",
         [](ParsingBuilder& b) {
             b.ObjectBegin();
             b.KeyStringBegin();
             b.KeyStringChar(U'a');
             b.KeyStringEnd();
             b.ValueNumberInt(1);
             b.ArrayNext();
         },
         "internal error"},
        {"second value for one node",
         [](ParsingBuilder& b) {
             b.ValueNumberInt(1);
             b.ValueLiteral(JSON::LiteralNull);
         },
         "value already assigned"},
        {"value character above U+10FFFF",
         [](ParsingBuilder& b) {
             b.ValueStringBegin();
             b.ValueStringChar(0x110000);
         },
         "illegal UTF-32 character"},
        {"key character above U+10FFFF",
         [](ParsingBuilder& b) {
             b.ObjectBegin();
             b.KeyStringBegin();
             b.KeyStringChar(0x110000);
         },
         "illegal UTF-32 character"},
        {"syntax error", [](ParsingBuilder& b) { b.SyntaxError(JSON::errorUnclosedString); }, "unclosed string"},
        {"unknown syntax error", [](ParsingBuilder& b) { b.SyntaxError(static_cast<ParseError_t>(40)); },
         "unidentified parser error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Value node;
        ParsingBuilder builder(&node);
        // The placeholder stays when nothing is thrown, so a missing exception shows up as a text
        // mismatch.
        std::string what = "<no exception>";
        try {
            // Events go straight to the builder, with no parser to keep them consistent.
            c.events(builder);
        } catch (const JSON::Exception& e) {
            what = e.what();
        }
        EXPECT_EQ(what, c.expected);
    }
}

TEST(JsonParse, BuilderClearsItsTargetAndCanBeRebound) {
    Value first;
    first = int64_t{5};
    JSON::ParsingBuilder builder(&first);
    // Binding the builder already clears the target, so the earlier 5 is gone before any event
    // arrives.
    EXPECT_EQ(first.Type(), JSON::typeUndefined);
    builder.ValueStringBegin();
    // A code point above U+FFFF is stored as a surrogate pair, as the expected text shows.
    builder.ValueStringChar(0x1F3B5);
    builder.ValueStringEnd();
    EXPECT_EQ(first.GetString(), L"\"\xD83C\xDFB5\"");

    Value second;
    second = true;
    // Reset with a new target rebinds the builder and clears that target too.
    builder.Reset(&second);
    EXPECT_EQ(second.Type(), JSON::typeUndefined);
    builder.ValueNumberInt(3);
    EXPECT_EQ(second.GetString(), L"3");
}

TEST(JsonParse, Utf8TextsAreDecodedFirst) {
    Value node;
    // The leading byte order mark is skipped, and the four-byte UTF-8 sequence becomes a surrogate
    // pair.
    ASSERT_TRUE(Value::Parse("\xEF\xBB\xBF{\"n\":\"\xC3\xA9\xF0\x9F\x8E\xB5\"}", node));
    EXPECT_EQ(static_cast<const JSON::MyString_t&>(node[L"n"]), (std::wstring{L'\u00E9', wchar_t(0xD83C), wchar_t(0xDFB5)}));
    // A truncated sequence is refused, and so is a stray byte after the value: decoding covers the
    // whole text, even the part that Value::Parse would otherwise ignore.
    EXPECT_FALSE(Value::Parse("[\"\xC3\"]", node));
    EXPECT_FALSE(Value::Parse(std::string("[1]\xFF"), node));
}

TEST(JsonParse, EscapedPairWrittenAndEncodedGivesOneFourByteSequence) {
    Value node;
    ASSERT_TRUE(Value::Parse("[\"\\uD83C\\uDFB5\"]", node));
    // The pair is stored as two units, but UTF16_UTF8 joins them into one four-byte sequence
    // rather than two three-byte ones.
    EXPECT_EQ(text::UTF16_UTF8(node.GetString()), "[\"\xF0\x9F\x8E\xB5\"]");
}

TEST(JsonParse, ParseFileReadsUtf8WithOrWithoutMark) {
    test_support::TempDir tmp;
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
        const wchar_t* written;
    } cases[] = {
        {"bom.json", "\xEF\xBB\xBF{\"a\":\"\xC3\xA9\"}", true, L"{\"a\":\"\u00E9\"}"},
        {"plain.json", "[1,2.5]\n", true, L"[1,2.5]"},
        {"empty.json", "", false, nullptr},
        {"only-bom.json", "\xEF\xBB\xBF", false, nullptr},
        {"bad-utf8.json", "{\"a\":\"\xC3\"}", false, nullptr},
        {"bad-json.json", "{\"a\":}", false, nullptr},
        {"deep.json", std::string(600, '[') + std::string(600, ']'), false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value node;
        EXPECT_EQ(Value::ParseFile(Widen(tmp.write(c.name, c.bytes)), node), c.ok);
        if (c.ok) {
            EXPECT_EQ(node.GetString(), c.written);
        }
    }
    Value node;
    // A missing file and a path naming a directory both fail.
    EXPECT_FALSE(Value::ParseFile(Widen(tmp.path("missing.json")), node));
    EXPECT_FALSE(Value::ParseFile(Widen(tmp.dir()), node));
}

// Receivers and parsers built against the documented slot order must keep working: events and
// operations added later come after it.
TEST(JsonParse, InterfacesKeepTheirVirtualSlotOrder) {
    using test_support::VtableSlot;
    using CB = JSON::IParserCallback;
    // VtableSlot gives each member's slot index. The events must occupy consecutive slots from 2
    // in declaration order, with KeyStringChars and ValueStringChars last.
    const size_t callbackSlots[] = {
        VtableSlot(&CB::Reset),          VtableSlot(&CB::SyntaxError),      VtableSlot(&CB::ObjectBegin),
        VtableSlot(&CB::ObjectNext),     VtableSlot(&CB::ObjectEnd),        VtableSlot(&CB::ArrayBegin),
        VtableSlot(&CB::ArrayNext),      VtableSlot(&CB::ArrayEnd),         VtableSlot(&CB::KeyStringBegin),
        VtableSlot(&CB::KeyStringChar),  VtableSlot(&CB::KeyStringEnd),     VtableSlot(&CB::ValueStringBegin),
        VtableSlot(&CB::ValueStringChar), VtableSlot(&CB::ValueStringEnd),  VtableSlot(&CB::ValueLiteral),
        VtableSlot(&CB::ValueNumberInt), VtableSlot(&CB::ValueNumberDbl),   VtableSlot(&CB::KeyStringChars),
        VtableSlot(&CB::ValueStringChars),
    };
    // Slots 0 and 1 are the destructor's.
    for (size_t i = 0; i < std::size(callbackSlots); ++i) EXPECT_EQ(callbackSlots[i], i + 2) << "callback event " << i;

    using GP = Parse::IGenericCharParser;
    using P = JSON::IParser;
    // The generic parser's operations come first, followed by JSON::IParser's callback and error
    // accessors.
    const size_t parserSlots[] = {
        VtableSlot(&GP::Reset),       VtableSlot(&GP::Parse),       VtableSlot(&GP::ParseEndStream),
        VtableSlot(&GP::IsError),     VtableSlot(&GP::IsFinalState), VtableSlot(&P::SetCallback),
        VtableSlot(&P::GetCallback),  VtableSlot(&P::GetLastError),
    };
    for (size_t i = 0; i < std::size(parserSlots); ++i) EXPECT_EQ(parserSlots[i], i + 2) << "parser operation " << i;
}
