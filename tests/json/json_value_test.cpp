// JSON::Value: conversions, access rules, lookup, arrays, deletion and copying.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <functional>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "json/json_object.h"

using JSON::Value;

namespace {

// The exception text of f, or a marker when it does not throw JSON::Exception.
std::string Thrown(const std::function<void()>& f) {
    // Only JSON::Exception is caught, so any other exception escapes to gtest and fails the test
    // on its own. A call that returns normally gives the marker, so a missing throw shows as a
    // plain string mismatch in EXPECT_EQ.
    try {
        f();
    } catch (const JSON::Exception& e) {
        return e.what();
    }
    return "<no exception>";
}

// Default-constructs and then assigns, so the tests exercise the assignment overload chosen for T
// rather than a constructor. Make<int64_t>(2) forces the int64_t overload; Make(UINT64_MAX)
// deduces uint64_t and Make(L"1") takes the wide-string overload.
template <class T>
Value Make(T x) {
    Value v;
    v = x;
    return v;
}

// A default-constructed node; the later tests read its Type() as typeUndefined.
Value Undefined() { return Value(); }

Value FromText(const wchar_t* text) {
    Value v;
    // A parse failure only records a non-fatal failure; v is still returned, so a broken fixture
    // also shows up in the checks that use it.
    EXPECT_TRUE(Value::Parse(text, v)) << "bad fixture text";
    return v;
}

// Truncates each wchar_t to one char, which keeps only ASCII intact. Every text compared through
// it here (messages, written JSON, the long fixture string) is ASCII.
std::string Narrow(std::wstring_view w) {
    std::string s;
    for (wchar_t c : w) s += static_cast<char>(c);
    return s;
}

std::string Dbl(double d) {
    std::ostringstream os;
    // 17 significant digits make every double round-trip, so a value that is off in its last bit
    // shows as different text. Default stream formatting still prints 2.5 as "2.5" and -7 as "-7".
    os << std::setprecision(17) << d;
    return os.str();
}

// One entry per conversion under test. WString reads through the const MyString_t& conversion and
// WView through the std::wstring_view conversion.
enum class Target { Bool, I16, I32, I64, U16, U32, U64, Double, Float, WString, WView };

// The result of reading v as target, as text, or "!" and the exception text.
std::string Read(const Value& v, Target target) {
    try {
        // The switch has no default, so "?" at the end is reached only for a value outside the
        // enum. Float narrows to float and widens back in Dbl; the float rows use 2.5 and 3, which
        // are exact in both widths.
        switch (target) {
        case Target::Bool: return static_cast<bool>(v) ? "true" : "false";
        case Target::I16: return std::to_string(static_cast<int16_t>(v));
        case Target::I32: return std::to_string(static_cast<int32_t>(v));
        case Target::I64: return std::to_string(static_cast<int64_t>(v));
        case Target::U16: return std::to_string(static_cast<uint16_t>(v));
        case Target::U32: return std::to_string(static_cast<uint32_t>(v));
        case Target::U64: return std::to_string(static_cast<uint64_t>(v));
        case Target::Double: return Dbl(static_cast<double>(v));
        case Target::Float: return Dbl(static_cast<float>(v));
        case Target::WString: return Narrow(static_cast<const JSON::MyString_t&>(v));
        case Target::WView: return Narrow(static_cast<std::wstring_view>(v));
        }
    } catch (const JSON::Exception& e) {
        // The "!" prefix lets one expected string hold either a read value or an error message, as
        // in the table below.
        return std::string("!") + e.what();
    }
    return "?";
}

// The node is held by value, so each row owns its own Value, built by Make, Undefined or FromText.
struct ConversionCase {
    const char* label;
    Value node;
    Target target;
    const char* expected;
};

// These messages are shared by several rows. bool reads take the numeric message. int16 and int32
// share kInt, and uint16 and uint32 share kUInt. int64 and uint64 have their own texts, written
// inline in the table.
const char* const kNumeric = "!access numeric value for object with another type";
const char* const kInt = "!access 'int' value for object with another type";
const char* const kUInt = "!access 'unsigned int' value for object with another type";
const char* const kDouble = "!access 'double' value for object with another type";
const char* const kString = "!access 'wstring' value for non-string object";

} // namespace

TEST(JsonValue, ScalarConversionsAcceptOnlyTheirKindsAndRanges) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Rows that are easy to misread: NaN reads as true and null as false. An integral double such
    // as 5.0 is still refused for integer targets. Range checks apply to 16- and 32-bit targets
    // only. A stored UINT64_MAX reads back as int64 -1, and a stored -1 reads as uint64
    // 18446744073709551615. Reading as double or float accepts integer nodes but refuses literals
    // and strings.
    const ConversionCase cases[] = {
        {"int to bool", Make<int64_t>(2), Target::Bool, "true"},
        {"zero to bool", Make<int64_t>(0), Target::Bool, "false"},
        {"double to bool", Make(0.5), Target::Bool, "true"},
        {"double zero to bool", Make(0.0), Target::Bool, "false"},
        {"NaN to bool", Make(nan), Target::Bool, "true"},
        {"true to bool", Make(true), Target::Bool, "true"},
        {"false to bool", Make(false), Target::Bool, "false"},
        {"null to bool", Make(JSON::LiteralNull), Target::Bool, "false"},
        {"string to bool", Make(L"1"), Target::Bool, kNumeric},
        {"undefined to bool", Undefined(), Target::Bool, kNumeric},

        {"int16 max", Make<int64_t>(32767), Target::I16, "32767"},
        {"int16 min", Make<int64_t>(-32768), Target::I16, "-32768"},
        {"int16 above", Make<int64_t>(32768), Target::I16, "!overflow 'int16_t' value"},
        {"int16 below", Make<int64_t>(-32769), Target::I16, "!overflow 'int16_t' value"},
        {"int16 from double", Make(5.0), Target::I16, kInt},

        {"int32 max", Make<int64_t>(INT32_MAX), Target::I32, "2147483647"},
        {"int32 min", Make<int64_t>(INT32_MIN), Target::I32, "-2147483648"},
        {"int32 above", Make<int64_t>(int64_t{INT32_MAX} + 1), Target::I32, "!overflow 'int32_t' value"},
        {"int32 below", Make<int64_t>(int64_t{INT32_MIN} - 1), Target::I32, "!overflow 'int32_t' value"},
        {"int32 from integral double", Make(5.0), Target::I32, kInt},
        {"int32 from true", Make(true), Target::I32, kInt},

        {"int64 of 70000", Make<int64_t>(70000), Target::I64, "70000"},
        {"int64 from double", Make(5.0), Target::I64, "!access 'int64_t' value for object with another type"},
        {"int64 of stored uint64 max", Make(UINT64_MAX), Target::I64, "-1"},

        {"uint16 max", Make<int64_t>(65535), Target::U16, "65535"},
        {"uint16 of 70000", Make<int64_t>(70000), Target::U16, "!overflow 'uint16_t' value"},
        {"uint16 of -1", Make<int64_t>(-1), Target::U16, "!overflow 'uint16_t' value"},
        {"uint16 from string", Make(L"5"), Target::U16, kUInt},

        {"uint32 max", Make<int64_t>(UINT32_MAX), Target::U32, "4294967295"},
        {"uint32 above", Make<int64_t>(int64_t{UINT32_MAX} + 1), Target::U32, "!overflow 'uint32_t' value"},
        {"uint32 of -1", Make<int64_t>(-1), Target::U32, "!overflow 'uint32_t' value"},
        {"uint32 from null", Make(JSON::LiteralNull), Target::U32, kUInt},

        {"uint64 of -1", Make<int64_t>(-1), Target::U64, "18446744073709551615"},
        {"uint64 max round trip", Make(UINT64_MAX), Target::U64, "18446744073709551615"},
        {"uint64 from double", Make(1.0), Target::U64, "!access 'uint64_t' value for object with another type"},

        {"double from int", Make<int64_t>(-7), Target::Double, "-7"},
        {"double from double", Make(2.5), Target::Double, "2.5"},
        {"double from literal", Make(true), Target::Double, kDouble},
        {"double from string", Make(L"2.5"), Target::Double, kDouble},
        {"float from double", Make(2.5), Target::Float, "2.5"},
        {"float from int", Make<int64_t>(3), Target::Float, "3"},
        {"float from object", FromText(L"{}"), Target::Float, kDouble},

        {"wstring", Make(L"abc"), Target::WString, "abc"},
        {"wstring from int", Make<int64_t>(1), Target::WString, kString},
        {"wstring_view", Make(L"abc"), Target::WView, "abc"},
        {"wstring_view from array", FromText(L"[]"), Target::WView, kString},
    };
    for (const auto& c : cases) {
        // The label names the failing row, since every row shares the single EXPECT_EQ below.
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Read(c.node, c.target), c.expected);
    }
}

TEST(JsonValue, NarrowUnsignedAssignmentsWidenWithoutSignExtension) {
    // A uint32_t or uint16_t maximum is written as a positive number, so it was zero-extended. An
    // int16_t -1 is sign-extended and stays -1. A uint64_t maximum is written as -1, the same bits
    // read as signed.
    EXPECT_EQ(Make<uint32_t>(UINT32_MAX).GetString(), L"4294967295");
    EXPECT_EQ(Make<uint16_t>(UINT16_MAX).GetString(), L"65535");
    EXPECT_EQ(Make<int16_t>(-1).GetString(), L"-1");
    EXPECT_EQ(Make(UINT64_MAX).GetString(), L"-1");
}

TEST(JsonValue, AssignmentReplacesAnyKindAndLeavesNoStaleContent) {
    // The node passes through object, integer, string, double, literal and string again. Each
    // assignment must change Type() to match the new kind.
    Value v = FromText(L"{\"a\":[1,2]}");
    v = int64_t{5};
    EXPECT_EQ(v.Type(), JSON::typeIntNumber);
    EXPECT_EQ(v.GetString(), L"5");
    v = L"s";
    EXPECT_EQ(v.Type(), JSON::typeString);
    EXPECT_EQ(v.GetString(), L"\"s\"");
    v = 1.5;
    EXPECT_EQ(v.Type(), JSON::typeDblNumber);
    v = JSON::LiteralNull;
    EXPECT_EQ(v.Type(), JSON::typeLiteral);
    EXPECT_EQ(v.GetString(), L"null");
    v = JSON::MyString_t(L"moved");
    EXPECT_EQ(v.GetString(), L"\"moved\"");
    // The object it once was must not resurface through key access.
    EXPECT_EQ(Thrown([&] { v[L"a"]; }), "access object{} item for non-object object");
}

// SetType on an undefined node fixes its kind without content. Asking again for the same kind
// keeps the content. Asking for another kind throws and leaves the string unchanged. Clear()
// returns the node to undefined, after which SetTypeArray() gives an empty array.
TEST(JsonValue, SetTypeOnlyGivesAnUndefinedNodeItsKind) {
    Value v;
    v.SetType(JSON::typeString);
    EXPECT_EQ(v.Type(), JSON::typeString);
    v = L"kept";
    v.SetType(JSON::typeString);  // same kind: content stays
    EXPECT_EQ(v.GetString(), L"\"kept\"");
    EXPECT_EQ(Thrown([&] { v.SetTypeObject(); }), "invalid set type attempt; object already has another type");
    EXPECT_EQ(v.GetString(), L"\"kept\"");

    v.Clear();
    EXPECT_EQ(v.Type(), JSON::typeUndefined);
    v.SetTypeArray();
    EXPECT_EQ(v.GetString(), L"[]");
}

// Constant access never inserts. Each failure has its own message: negative index, index at or
// past the end (size 2 admits only 0 and 1), wrong kind for the subscript, empty object, and
// missing key. The closing GetString checks show that the failed lookups changed nothing.
TEST(JsonValue, ConstantAccessNeverCreatesAndNamesWhatIsWrong) {
    const Value array = FromText(L"[10,20]");
    const Value object = FromText(L"{\"k\":1}");
    const Value empty = FromText(L"{}");
    const Value number = Make<int64_t>(1);
    struct Case {
        const char* label;
        std::function<void()> access;
        const char* expected;
    } cases[] = {
        {"negative index", [&] { array[-1]; }, "access array[] element with negative index"},
        {"negative 64-bit index", [&] { array[int64_t{-5}]; }, "access array[] element with negative index"},
        {"index past end", [&] { array[2]; }, "index out of array bounds in array[] element access"},
        {"unsigned index past end", [&] { array[uint64_t{7}]; }, "index out of array bounds in array[] element access"},
        {"index into object", [&] { object[0]; }, "access array[] element for non-array object"},
        {"key into array", [&] { array[L"k"]; }, "access object{} item for non-object object"},
        {"key into number", [&] { number[std::wstring_view(L"k")]; }, "access object{} item for non-object object"},
        {"key into empty object", [&] { empty[L"k"]; }, "access item in empty object{}"},
        {"missing key", [&] { object[L"x"]; }, "key not found in object{} for item access"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Thrown(c.access), c.expected);
    }
    EXPECT_EQ(static_cast<int32_t>(array[1]), 20);
    EXPECT_EQ(static_cast<int32_t>(array[uint16_t{0}]), 10);
    EXPECT_EQ(static_cast<int32_t>(object[L"k"]), 1);
    EXPECT_EQ(array.GetString(), L"[10,20]");
    EXPECT_EQ(object.GetString(), L"{\"k\":1}");
}

TEST(JsonValue, ChangeableIndexGrowsAnArrayWithUndefinedElements) {
    // v[20] on an undefined node makes an array of 21 elements: 20 undefined fillers at indices
    // 0..19, then the assigned one.
    Value v;
    v[20] = int64_t{1};
    EXPECT_EQ(v.Type(), JSON::typeArray);
    ASSERT_EQ(v.ArraySize(), 21u);
    EXPECT_EQ(v[0].Type(), JSON::typeUndefined);
    EXPECT_EQ(v[19].Type(), JSON::typeUndefined);
    EXPECT_EQ(static_cast<int32_t>(v[20]), 1);
    v[uint64_t{2}] = L"x";  // within the size: no growth
    EXPECT_EQ(v.ArraySize(), 21u);
    // The refused index and key access both throw before growing or converting, so the size stays
    // 21.
    EXPECT_EQ(Thrown([&] { v[-1]; }), "access array[] element with negative index");
    EXPECT_EQ(Thrown([&] { v[L"k"]; }), "access object{} item for non-object object");
    EXPECT_EQ(v.ArraySize(), 21u);
}

TEST(JsonValue, ChangeableKeyInsertsOnceAndRefusesOtherKinds) {
    // Keys go in as b, a, b; the second b overwrites 2 with 3, leaving two members. The written
    // form lists a before b, so the order is by key, not by insertion. The string-literal,
    // std::wstring and std::wstring_view key overloads all reach the same member.
    Value v;
    v[L"b"] = int64_t{2};
    v[std::wstring(L"a")] = int64_t{1};
    v[std::wstring_view(L"b")] = int64_t{3};
    EXPECT_EQ(v.Type(), JSON::typeObject);
    EXPECT_EQ(v.ObjectSize(), 2u);
    EXPECT_EQ(v.GetString(), L"{\"a\":1,\"b\":3}");
    // A bare key access inserts an undefined member, which ObjectSize() counts.
    v[L"c"];  // inserted undefined
    EXPECT_EQ(v.ObjectSize(), 3u);
    EXPECT_EQ(Thrown([&] { v[0]; }), "access array[] element for non-array object");

    // A string node is not turned into an object or array by changeable access; both subscripts
    // throw and leave the text as it was.
    Value s = Make(L"text");
    EXPECT_EQ(Thrown([&] { s[L"k"]; }), "access object{} item for non-object object");
    EXPECT_EQ(Thrown([&] { s[1]; }), "access array[] element for non-array object");
    EXPECT_EQ(s.GetString(), L"\"text\"");
}

TEST(JsonValue, FindReturnsNoneForAbsenceButThrowsForNonObjects) {
    // Find gives nullptr for a missing key, including in an empty object. It throws for any
    // non-object, and unlike changeable operator[] it leaves an undefined node undefined.
    Value object = FromText(L"{\"a\":1}");
    ASSERT_NE(object.Find(L"a"), nullptr);
    EXPECT_EQ(static_cast<int32_t>(*object.Find(L"a")), 1);
    EXPECT_EQ(object.Find(L"b"), nullptr);
    EXPECT_EQ(FromText(L"{}").Find(L"a"), nullptr);
    Value undefined;
    EXPECT_EQ(Thrown([&] { undefined.Find(L"a"); }), "access object{} item for non-object object");
    EXPECT_EQ(undefined.Type(), JSON::typeUndefined);
    const Value array = FromText(L"[]");
    EXPECT_EQ(Thrown([&] { array.Find(L"a"); }), "access object{} item for non-object object");
}

TEST(JsonValue, FindMultiKeyWalksAPathOfKeys) {
    // Each separator starts a new segment, and an empty segment looks up the empty key: a..b goes
    // a, then "", then b, giving 2. e has no empty key and .b looks for the empty key at the root,
    // so both give none. An empty last segment or an empty path throws "invalid key". Stepping
    // into the string s throws, while an absent key only gives none.
    const Value tree = FromText(L"{\"a\":{\"b\":1,\"\":{\"b\":2}},\"s\":\"str\",\"e\":{\"b\":3}}");
    struct Case {
        const wchar_t* path;
        const char* expected;  // written form of the member, "none", or "!" and the exception text
    } cases[] = {
        {L"a.b", "1"},
        {L"a..b", "2"},  // the empty segment is the empty key
        {L"e..b", "none"},
        {L"a.c", "none"},
        {L"x.b", "none"},
        {L".b", "none"},
        {L"s", "\"str\""},
        {L"a.", "!invalid key"},
        {L"", "!invalid key"},
        {L"s.b", "!access object{} item for non-object object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.path));
        std::string got;
        try {
            const Value* found = tree.FindMultiKey(c.path, L'.');
            got = found ? Narrow(found->GetString()) : "none";
        } catch (const JSON::Exception& e) {
            got = std::string("!") + e.what();
        }
        EXPECT_EQ(got, c.expected);
    }
    // On a non-const copy the result is a changeable pointer. Writing through it is seen by
    // operator[], and the separator is a parameter ('/' here).
    Value changeable = tree;
    Value* b = changeable.FindMultiKey(L"a/b", L'/');
    ASSERT_NE(b, nullptr);
    *b = int64_t{9};
    EXPECT_EQ(static_cast<int32_t>(changeable[L"a"][L"b"]), 9);
}

TEST(JsonValue, AtCreatesEveryMissingSegment) {
    // At creates an object for every missing segment, including the empty key from "x..w".
    // Repeating x.y.z overwrites 1 with 2, and the output sorts "" before "y". Going past z, which
    // holds an integer, throws instead of replacing it.
    Value v;
    v.At(L"x.y.z", L'.') = int64_t{1};
    v.At(L"x..w", L'.') = true;
    v.At(L"x.y.z", L'.') = int64_t{2};
    EXPECT_EQ(v.GetString(), L"{\"x\":{\"\":{\"w\":true},\"y\":{\"z\":2}}}");
    EXPECT_EQ(Thrown([&] { v.At(L"x.y.z.q", L'.'); }), "access object{} item for non-object object");
}

TEST(JsonValue, DeleteMultiKeyRemovesTheLastSegmentOnly) {
    // True only when the last segment existed and was removed. The second call, and a path through
    // the missing q, both give false rather than throwing, and sibling c stays.
    Value v = FromText(L"{\"a\":{\"b\":1,\"c\":2}}");
    EXPECT_TRUE(v.DeleteMultiKey(L"a.b", L'.'));
    EXPECT_FALSE(v.DeleteMultiKey(L"a.b", L'.'));
    EXPECT_FALSE(v.DeleteMultiKey(L"q.c", L'.'));
    EXPECT_EQ(v.GetString(), L"{\"a\":{\"c\":2}}");
}

TEST(JsonValue, TryGetFallsBackToTheDefaultWithoutThrowing) {
    // TryGet returns the default whenever the key is missing, the kind is wrong or the value is
    // out of range: 5000000000 or -1 for uint32_t, 2.5 for uint32_t. uint64_t has no range check,
    // so -1 reads as UINT64_MAX. bool reads 5 as true and null as false, and the string s falls
    // back to the default.
    const Value v = FromText(
        L"{\"s\":\"str\",\"n\":5,\"neg\":-1,\"big\":5000000000,\"t\":true,\"d\":2.5,\"nul\":null}");
    EXPECT_EQ(v.TryGet<std::wstring>(L"s", L"def"), L"str");
    EXPECT_EQ(v.TryGet<std::wstring>(L"n", L"def"), L"def");
    EXPECT_EQ(v.TryGet<std::wstring>(L"missing", L"def"), L"def");
    EXPECT_EQ(v.TryGet<uint32_t>(L"n", 7), 5u);
    EXPECT_EQ(v.TryGet<uint32_t>(L"neg", 7), 7u);
    EXPECT_EQ(v.TryGet<uint32_t>(L"big", 7), 7u);
    EXPECT_EQ(v.TryGet<uint32_t>(L"d", 7), 7u);
    EXPECT_EQ(v.TryGet<uint64_t>(L"big", 7), 5000000000u);
    EXPECT_EQ(v.TryGet<uint64_t>(L"neg", 7), UINT64_MAX);
    EXPECT_EQ(v.TryGet<int32_t>(L"neg", 0), -1);
    EXPECT_EQ(v.TryGet<int32_t>(L"s", 9), 9);
    EXPECT_TRUE(v.TryGet<bool>(L"t", false));
    EXPECT_TRUE(v.TryGet<bool>(L"n", false));
    EXPECT_FALSE(v.TryGet<bool>(L"nul", true));
    EXPECT_TRUE(v.TryGet<bool>(L"s", true));

    // A receiver that is not an object gives the default instead of throwing, unlike Find; an
    // array is not indexed by the key "0".
    EXPECT_EQ(Make(L"x").TryGet<int32_t>(L"s", 4), 4);
    EXPECT_EQ(Value().TryGet<std::wstring>(L"s", L"d"), L"d");
    EXPECT_EQ(FromText(L"[1]").TryGet<int32_t>(L"0", 4), 4);
}

TEST(JsonValue, SetArraySizeGrowsWithTheElementKindAndShrinksFromTheEnd) {
    Value v;
    // Growing fills new elements with the given kind, or with undefined when the kind is left out.
    // Shrinking drops from the end and keeps the first element together with its added member.
    // Size 0 still writes as an array.
    v.SetArraySize(3, JSON::typeObject);
    EXPECT_EQ(v.GetString(), L"[{},{},{}]");
    v[0][L"k"] = int64_t{1};
    v.SetArraySize(1);
    EXPECT_EQ(v.GetString(), L"[{\"k\":1}]");
    v.SetArraySize(2, JSON::typeString);
    EXPECT_EQ(v.GetString(), L"[{\"k\":1},\"\"]");
    v.SetArraySize(3);
    EXPECT_EQ(v[2].Type(), JSON::typeUndefined);
    v.SetArraySize(0);
    EXPECT_EQ(v.GetString(), L"[]");

    // A non-array node throws and keeps its value.
    Value n = Make<int64_t>(1);
    EXPECT_EQ(Thrown([&] { n.SetArraySize(2); }), "invalid set type attempt; object already has another type");
    EXPECT_EQ(n.GetString(), L"1");
}

TEST(JsonValue, ClearArrayEmptiesArraysAndRefusesOtherKinds) {
    // An undefined node becomes an empty array and an array is emptied. A string or an object
    // throws.
    Value v;
    v.ClearArray();
    EXPECT_EQ(v.GetString(), L"[]");
    v = FromText(L"[1,2]");
    v.ClearArray();
    EXPECT_EQ(v.GetString(), L"[]");
    Value s = Make(L"s");
    EXPECT_EQ(Thrown([&] { s.ClearArray(); }), "invalid clear array attempt; object is not an array");
    Value o = FromText(L"{}");
    EXPECT_EQ(Thrown([&] { o.ClearArray(); }), "invalid clear array attempt; object is not an array");
}

TEST(JsonValue, SetArrayOverwritesLeadingElementsAndKeepsTheRest) {
    // SetArray overwrites elements from index 0 and never shrinks: {1,2,3} then {"a"} gives
    // ["a",2,3], and element 0 changes kind.
    Value v;
    EXPECT_TRUE(v.SetArray(std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(v.GetString(), L"[1,2,3]");
    EXPECT_TRUE(v.SetArray(std::vector<std::wstring>{L"a"}));
    EXPECT_EQ(v.GetString(), L"[\"a\",2,3]");

    // The keyed form makes the node an object holding the array under the key. The filler form
    // hands each new element and its source item to the callback.
    Value keyed;
    keyed.SetArray(L"k", std::vector<int32_t>{4, 5});
    EXPECT_EQ(keyed.GetString(), L"{\"k\":[4,5]}");

    Value filled;
    filled.SetArray(std::vector<int32_t>{1, 2}, [](Value& element, const int32_t& item) { element[L"id"] = item; });
    EXPECT_EQ(filled.GetString(), L"[{\"id\":1},{\"id\":2}]");

    // An existing object is not turned into an array.
    Value o = FromText(L"{}");
    EXPECT_EQ(Thrown([&] { o.SetArray(std::vector<int32_t>{1}); }),
              "invalid set type attempt; object already has another type");
}

TEST(JsonValue, TryGetArrayStopsAtTheFirstElementThatDoesNotConvert) {
    // The output is cleared first, so the 99 is gone. On failure it keeps the elements converted
    // before the first bad one: [1,"x",3] leaves {1}. 5000000000 overflows int32_t and stops the
    // same way. A non-array gives false and an empty vector, while an empty array gives true.
    std::vector<int32_t> ints{99};
    EXPECT_TRUE(FromText(L"[1,-2,3]").TryGetArray(ints));
    EXPECT_EQ(ints, (std::vector<int32_t>{1, -2, 3}));
    EXPECT_FALSE(FromText(L"[1,\"x\",3]").TryGetArray(ints));
    EXPECT_EQ(ints, (std::vector<int32_t>{1}));
    EXPECT_FALSE(FromText(L"[1,5000000000]").TryGetArray(ints));
    EXPECT_EQ(ints, (std::vector<int32_t>{1}));
    EXPECT_FALSE(FromText(L"{}").TryGetArray(ints));
    EXPECT_TRUE(ints.empty());
    EXPECT_TRUE(FromText(L"[]").TryGetArray(ints));
    EXPECT_TRUE(ints.empty());

    std::vector<std::wstring> strings;
    EXPECT_TRUE(FromText(L"[\"a\",\"b\"]").TryGetArray(strings));
    EXPECT_EQ(strings, (std::vector<std::wstring>{L"a", L"b"}));
    EXPECT_FALSE(FromText(L"[\"a\",1]").TryGetArray(strings));
    EXPECT_EQ(strings, (std::vector<std::wstring>{L"a"}));

    // The keyed form gives false, not an exception, for a missing key, a non-array member, or a
    // receiver that is not an object.
    const Value keyed = FromText(L"{\"k\":[7,8],\"s\":\"x\"}");
    EXPECT_TRUE(keyed.TryGetArray(L"k", ints));
    EXPECT_EQ(ints, (std::vector<int32_t>{7, 8}));
    EXPECT_FALSE(keyed.TryGetArray(L"missing", ints));
    EXPECT_TRUE(ints.empty());
    EXPECT_FALSE(keyed.TryGetArray(L"s", ints));
    EXPECT_FALSE(FromText(L"[]").TryGetArray(L"k", ints));

    std::vector<std::wstring> made;
    // An exception from the converter counts as a failed element: the second object lacks n, so
    // its lookup throws and only "a" is kept.
    EXPECT_TRUE(FromText(L"[{\"n\":\"a\"},{\"n\":\"b\"}]")
                    .TryGetArray(made, [](const Value& e) { return static_cast<const JSON::MyString_t&>(e[L"n"]); }));
    EXPECT_EQ(made, (std::vector<std::wstring>{L"a", L"b"}));
    EXPECT_FALSE(FromText(L"[{\"n\":\"a\"},{}]")
                     .TryGetArray(made, [](const Value& e) { return static_cast<const JSON::MyString_t&>(e[L"n"]); }));
    EXPECT_EQ(made, (std::vector<std::wstring>{L"a"}));
}

TEST(JsonValue, SizesAreRefusedForTheWrongKind) {
    // Each size accessor throws for a node of the other kind, an undefined node included.
    EXPECT_EQ(FromText(L"[1,2]").ArraySize(), 2u);
    EXPECT_EQ(FromText(L"{\"a\":1}").ObjectSize(), 1u);
    EXPECT_EQ(Thrown([] { FromText(L"{}").ArraySize(); }), "access array[] size for non-array object");
    EXPECT_EQ(Thrown([] { Value().ArraySize(); }), "access array[] size for non-array object");
    EXPECT_THROW(FromText(L"[]").ObjectSize(), JSON::Exception);
}

TEST(JsonValue, GetMapIsACopyAndEnumerationFollowsKeyOrder) {
    // GetMap returns a separate map: erasing from it leaves v with 3 members.
    const Value v = FromText(L"{\"b\":2,\"a\":1,\"c\":3}");
    JSON::MyObject_t map = v.GetMap();
    map.erase(L"a");
    EXPECT_EQ(v.ObjectSize(), 3u);

    std::wstring seen;
    // Members are visited in key order, a, b, c, although the text lists b first.
    v.EnumSubObjects([&](const JSON::MyString_t& key, const Value& member) {
        seen += key + L"=" + member.GetString() + L";";
    });
    EXPECT_EQ(seen, L"a=1;b=2;c=3;");

    EXPECT_EQ(Thrown([] { FromText(L"[]").GetMap(); }), "map access for a non-map object");
    EXPECT_EQ(Thrown([] { Value().EnumSubObjects([](const JSON::MyString_t&, const Value&) {}); }),
              "enumerate object{} items for non-object object");
}

TEST(JsonValue, DeleteByIndexShiftsLaterElementsDown) {
    // Deleting index 1 of [1,2,3] shifts 3 down, leaving size 2. Index 2 is then out of bounds,
    // throws, and leaves the array as it was.
    Value v = FromText(L"[1,2,3]");
    v.Delete(uint64_t{1});
    EXPECT_EQ(v.GetString(), L"[1,3]");
    EXPECT_EQ(Thrown([&] { v.Delete(uint64_t{2}); }), "index out of array bounds in array delete element");
    EXPECT_EQ(v.GetString(), L"[1,3]");
    Value o = FromText(L"{\"a\":1}");
    EXPECT_EQ(Thrown([&] { o.Delete(uint64_t{0}); }), "attempt to delete array element for non-array value");
}

TEST(JsonValue, DeleteByKeyReportsWhetherAMemberWent) {
    // The result tells whether the key existed. On an undefined node the call returns false but
    // leaves an empty object behind.
    Value v = FromText(L"{\"a\":1,\"b\":2}");
    EXPECT_TRUE(v.Delete(L"a"));
    EXPECT_FALSE(v.Delete(L"a"));
    EXPECT_EQ(v.GetString(), L"{\"b\":2}");

    Value undefined;
    EXPECT_FALSE(undefined.Delete(L"a"));
    EXPECT_EQ(undefined.GetString(), L"{}");

    // Numbers and arrays throw for key deletion, whether the key is a literal or a
    // std::wstring_view.
    Value n = Make<int64_t>(1);
    EXPECT_EQ(Thrown([&] { n.Delete(L"a"); }), "attempt to delete subobject{} for non-object");
    Value a = FromText(L"[1]");
    EXPECT_EQ(Thrown([&] { a.Delete(std::wstring_view(L"a")); }), "attempt to delete subobject{} for non-object");
}

TEST(JsonValue, DeleteAllEmptiesContainersAndStringsKeepingTheirKind) {
    // Objects, arrays and strings are emptied but keep their kind. Numbers and literals throw and
    // still write back exactly as parsed, which is why c.text serves as their expected form.
    struct Case {
        const wchar_t* text;
        const wchar_t* after;  // nullptr: throws
    } cases[] = {
        {L"{\"a\":1}", L"{}"},
        {L"[1,[2]]", L"[]"},
        {L"\"abc\"", L"\"\""},
        {L"1", nullptr},
        {L"2.5", nullptr},
        {L"true", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.text));
        Value v = FromText(c.text);
        if (c.after) {
            EXPECT_TRUE(v.DeleteAll());
            EXPECT_EQ(v.GetString(), c.after);
        } else {
            EXPECT_EQ(Thrown([&] { v.DeleteAll(); }), "attempt to delete all content; must be object/array/string");
            EXPECT_EQ(v.GetString(), c.text);
        }
    }
    // An undefined node is refused like a number.
    Value undefined;
    EXPECT_EQ(Thrown([&] { undefined.DeleteAll(); }), "attempt to delete all content; must be object/array/string");
}

TEST(JsonValue, CopyIsDeep) {
    // The copy shares nothing with the original. Changing a nested string, growing the nested
    // array to index 5 and adding a key all leave the original's text intact.
    Value original = FromText(L"{\"a\":{\"list\":[1,{\"x\":\"y\"}]}}");
    Value copy = original;
    copy[L"a"][L"list"][1][L"x"] = L"changed";
    copy[L"a"][L"list"][5] = int64_t{1};
    copy[L"b"] = true;
    EXPECT_EQ(original.GetString(), L"{\"a\":{\"list\":[1,{\"x\":\"y\"}]}}");

    Value assigned;
    // Copy assignment is deep too: clearing the source afterwards leaves the target whole.
    assigned = original;
    original.Clear();
    EXPECT_EQ(assigned.GetString(), L"{\"a\":{\"list\":[1,{\"x\":\"y\"}]}}");
}

// Stepping down into a parsed document by assigning a node from a part of itself: the source
// must be read before the target lets go of what it held. Strings are long enough to live on
// the heap, so a source freed too early shows under AddressSanitizer and as garbled text.
TEST(JsonValue, AssignmentFromTheNodesOwnSubtreeKeepsTheSource) {
    // Every string in doc is kLong. o.p holds kLong at index 0 and {"q":kLong} at index 1. text is
    // kLong written as JSON and inner is that object's written form, so each case expects one of
    // the two.
    const std::wstring kLong = L"a string well beyond any small-string buffer";
    const std::wstring doc = L"{\"k\":\"" + kLong + L"\",\"o\":{\"p\":[\"" + kLong + L"\",{\"q\":\"" + kLong +
                             L"\"}]},\"z\":[1,2,3]}";
    const std::wstring text = L"\"" + kLong + L"\"";
    const std::wstring inner = L"{\"q\":" + text + L"}";
    struct Case {
        const char* label;
        std::function<void(Value&)> assign;
        std::wstring written;
    } cases[] = {
        {"copy of a member", [](Value& v) { v = v[L"k"]; }, text},
        {"move of a member", [](Value& v) { v = std::move(v[L"k"]); }, text},
        {"copy of a deeper member", [](Value& v) { v = v[L"o"][L"p"][1]; }, inner},
        {"move of a deeper member", [](Value& v) { v = std::move(v[L"o"][L"p"][1]); }, inner},
        {"copy of an array element", [](Value& v) { v = v[L"o"][L"p"]; v = v[0]; }, text},
        {"move of an array element", [](Value& v) { v = v[L"o"][L"p"]; v = std::move(v[1]); }, inner},
        {"copy of a constant member", [](Value& v) { v = static_cast<const Value&>(v)[L"o"][L"p"][1][L"q"]; }, text},
        {"copy of itself", [](Value& v) { v = *&v; v = v[L"k"]; }, text},
        {"move of itself", [](Value& v) { Value& same = v; v = std::move(same); v = v[L"k"]; }, text},
        {"a member's string", [](Value& v) { v = static_cast<const JSON::MyString_t&>(v[L"k"]); }, text},
        {"a member's characters",
         [](Value& v) { v = static_cast<const JSON::MyString_t&>(v[L"o"][L"p"][0]).c_str(); }, text},
        {"the whole into a member",
         [](Value& v) {
             // The whole document is copied into its own member o, so the source contains the
             // target. The old o.p[1] is then reached as o.o.p[1] and gives inner.
             v[L"o"] = v;
             v = v[L"o"][L"o"][L"p"][1];
         },
         inner},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case parses a fresh document, so no case sees another's changes.
        Value v = FromText(doc.c_str());
        c.assign(v);
        std::wstring written;
        try {
            // The out-parameter form of GetString. A throw is turned into "!" and the message, so
            // a failure shows as a text mismatch instead of ending the loop.
            v.GetString(written);
        } catch (const JSON::Exception& e) {
            written = L"!" + std::wstring(e.what(), e.what() + std::strlen(e.what()));
        }
        EXPECT_EQ(Narrow(written), Narrow(c.written));
    }
}

// A narrow C string is UTF-8 text: it must not take the boolean overload.
TEST(JsonValue, NarrowCStringAssignmentStoresDecodedText) {
    Value v;
    // A narrow literal must produce a string member, not the literal true.
    v[L"name"] = "tuner 1";
    EXPECT_EQ(v[L"name"].Type(), JSON::typeString);
    EXPECT_EQ(v.GetString(), L"{\"name\":\"tuner 1\"}");
    char buffer[] = "Z\xC3\xBCrich \xF0\x9F\x8E\xB5";
    // The expected wide string has one character for each UTF-8 sequence in the buffer, including
    // the four-byte one.
    v = buffer;
    EXPECT_EQ(static_cast<const JSON::MyString_t&>(v), L"Z\u00FCrich \U0001F3B5");
    // A null char pointer stores an empty string rather than throwing.
    v = static_cast<const char*>(nullptr);
    EXPECT_EQ(v.GetString(), L"\"\"");
    // Bytes that are not UTF-8 stand out as replacement characters; the rest stays.
    v = "a\xFF" "b\xC3";
    EXPECT_EQ(static_cast<const JSON::MyString_t&>(v), L"a\uFFFDb\uFFFD");
}

// Growth that cannot be represented fails with the library's own exception, so TryGet and the
// message layer's handlers see it.
TEST(JsonValue, ImpossibleArrayGrowthThrowsTheLibrarysException) {
    const char* const kTooLarge = "index too large for array[] element access";
    Value v;
    // Both huge indices throw before any change, so the node stays undefined.
    EXPECT_EQ(Thrown([&] { v[UINT64_MAX]; }), kTooLarge);
    EXPECT_EQ(Thrown([&] { v[INT64_MAX]; }), kTooLarge);
    EXPECT_EQ(v.Type(), JSON::typeUndefined);
    // v[1] makes a two-element array. The size request, the 2^62 index and the index used as a
    // write target all throw the same message, and the size and element 1 survive.
    v[1] = int64_t{7};
    EXPECT_EQ(Thrown([&] { v.SetArraySize(SIZE_MAX); }), kTooLarge);
    EXPECT_EQ(Thrown([&] { v[uint64_t{1} << 62]; }), kTooLarge);
    EXPECT_EQ(Thrown([&] { v[UINT64_MAX] = true; }), kTooLarge);
    EXPECT_EQ(v.ArraySize(), 2u);
    EXPECT_EQ(static_cast<int32_t>(v[1]), 7);
}

TEST(JsonValue, ExceptionTextIsCutTo255Characters) {
    const std::string longText(400, 'x');
    // what() keeps only the first 255 of 400 characters, and a short text is kept whole.
    JSON::Exception e(longText.c_str());
    EXPECT_EQ(std::string(e.what()), longText.substr(0, 255));
    EXPECT_STREQ(JSON::Exception("short").what(), "short");
}
