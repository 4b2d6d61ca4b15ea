#include "json/json_object.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <exception>
#include <limits>
#include <utility>

#include "util/numtext.h"
#include "util/utfconv.h"

namespace JSON {

Exception::Exception(const char* text) noexcept {
    size_t n = 0;
    if (text)
        for (; n < sizeof(_what) - 1 && text[n]; ++n) _what[n] = text[n];
    _what[n] = '\0';
}

namespace {

[[noreturn]] void Throw(const char* text) { throw Exception(text); }

// Capacity for an array that must hold index + 1 elements: the smallest multiple of 16 above the
// index, so arrays filled element by element grow in steps of 16.
size_t CapacityFor(uint64_t index) { return static_cast<size_t>((index / 16 + 1) * 16); }

} // namespace

// --- kind ----------------------------------------------------------------------------------

void Value::Clear() noexcept {
    _type = typeUndefined;
    _literal = LiteralUndefinedValue;
    _string.clear();
    _keyMap.clear();
    _array.clear();
    _numberDbl = 0.0;
    _numberInt = 0;
}

void Value::SetType(ObjectType_t kind) {
    if (_type == kind) return;
    if (_type != typeUndefined) Throw("invalid set type attempt; object already has another type");
    Clear();
    _type = kind;
}

// --- assignment ------------------------------------------------------------------------------

void Value::Swap(Value& other) noexcept {
    std::swap(_type, other._type);
    std::swap(_literal, other._literal);
    _string.swap(other._string);
    _keyMap.swap(other._keyMap);
    _array.swap(other._array);
    std::swap(_numberDbl, other._numberDbl);
    std::swap(_numberInt, other._numberInt);
}

Value& Value::operator=(const Value& other) {
    if (this != &other) {
        Value copy(other);
        Swap(copy);
    }
    return *this;
}

Value& Value::operator=(Value&& other) noexcept {
    if (this != &other) {
        Value taken(std::move(other));
        Swap(taken);
    }
    return *this;
}

Value& Value::operator=(LiteralValue_t literal) noexcept {
    if (_type != typeLiteral) Clear();
    _type = typeLiteral;
    _literal = literal;
    return *this;
}

Value& Value::operator=(bool value) noexcept { return *this = value ? LiteralTrue : LiteralFalse; }

Value& Value::operator=(double value) noexcept {
    if (_type != typeDblNumber) Clear();
    _type = typeDblNumber;
    _numberDbl = value;
    return *this;
}

Value& Value::operator=(int64_t value) noexcept {
    if (_type != typeIntNumber) Clear();
    _type = typeIntNumber;
    _numberInt = value;
    return *this;
}

void Value::TakeString(MyString_t&& value) noexcept {
    if (_type != typeString) Clear();
    _type = typeString;
    _string = std::move(value);
}

// A string node holds nothing else, so a source inside it can only be its own string, which
// assignment copies safely. Any other node is cleared only once the source has been copied.
Value& Value::operator=(const MyString_t& value) {
    if (_type == typeString)
        _string = value;
    else
        TakeString(MyString_t(value));
    return *this;
}

Value& Value::operator=(MyString_t&& value) noexcept {
    if (_type == typeString) {
        if (&value != &_string) _string = std::move(value);
    } else
        TakeString(MyString_t(std::move(value)));
    return *this;
}

Value& Value::operator=(const wchar_t* value) {
    if (!value) value = L"";
    if (_type == typeString)
        _string = value;
    else
        TakeString(MyString_t(value));
    return *this;
}

Value& Value::operator=(const char* utf8) {
    TakeString(utf8 ? text::UTF8_UTF16Replacing(utf8) : MyString_t());
    return *this;
}

// --- scalar reads ----------------------------------------------------------------------------

Value::operator bool() const {
    switch (_type) {
    case typeIntNumber: return _numberInt != 0;
    case typeDblNumber: return _numberDbl != 0.0;  // NaN compares unequal, so counts as true
    case typeLiteral: return _literal == LiteralTrue;
    default: Throw("access numeric value for object with another type");
    }
}

Value::operator int16_t() const {
    if (_type != typeIntNumber) Throw("access 'int' value for object with another type");
    if (_numberInt < std::numeric_limits<int16_t>::min() || _numberInt > std::numeric_limits<int16_t>::max())
        Throw("overflow 'int16_t' value");
    return static_cast<int16_t>(_numberInt);
}

Value::operator int32_t() const {
    if (_type != typeIntNumber) Throw("access 'int' value for object with another type");
    if (_numberInt < std::numeric_limits<int32_t>::min() || _numberInt > std::numeric_limits<int32_t>::max())
        Throw("overflow 'int32_t' value");
    return static_cast<int32_t>(_numberInt);
}

Value::operator int64_t() const {
    if (_type != typeIntNumber) Throw("access 'int64_t' value for object with another type");
    return _numberInt;
}

Value::operator uint16_t() const {
    if (_type != typeIntNumber) Throw("access 'unsigned int' value for object with another type");
    if (_numberInt < 0 || _numberInt > std::numeric_limits<uint16_t>::max()) Throw("overflow 'uint16_t' value");
    return static_cast<uint16_t>(_numberInt);
}

Value::operator uint32_t() const {
    if (_type != typeIntNumber) Throw("access 'unsigned int' value for object with another type");
    if (_numberInt < 0 || _numberInt > std::numeric_limits<uint32_t>::max()) Throw("overflow 'uint32_t' value");
    return static_cast<uint32_t>(_numberInt);
}

Value::operator uint64_t() const {
    if (_type != typeIntNumber) Throw("access 'uint64_t' value for object with another type");
    return static_cast<uint64_t>(_numberInt);
}

Value::operator double() const {
    if (_type == typeDblNumber) return _numberDbl;
    if (_type == typeIntNumber) return static_cast<double>(_numberInt);
    Throw("access 'double' value for object with another type");
}

Value::operator float() const { return static_cast<float>(static_cast<double>(*this)); }

Value::operator const MyString_t&() const {
    if (_type != typeString) Throw("access 'wstring' value for non-string object");
    return _string;
}

Value::operator std::wstring_view() const {
    if (_type != typeString) Throw("access 'wstring' value for non-string object");
    return _string;
}

// --- access on a constant node ---------------------------------------------------------------

const Value& Value::operator[](int64_t index) const {
    if (index < 0) Throw("access array[] element with negative index");
    return (*this)[static_cast<uint64_t>(index)];
}

const Value& Value::operator[](uint64_t index) const {
    if (_type != typeArray) Throw("access array[] element for non-array object");
    if (index >= _array.size()) Throw("index out of array bounds in array[] element access");
    return _array[static_cast<size_t>(index)];
}

const Value& Value::operator[](std::wstring_view key) const {
    if (_type != typeObject) Throw("access object{} item for non-object object");
    if (_keyMap.empty()) Throw("access item in empty object{}");
    auto it = _keyMap.find(key);
    if (it == _keyMap.end()) Throw("key not found in object{} for item access");
    return it->second;
}

// --- access on a changeable node -------------------------------------------------------------

void Value::ReserveIndex(uint64_t index) {
    constexpr const char* TooLarge = "index too large for array[] element access";
    if (index >= _array.max_size()) Throw(TooLarge);
    if (_array.capacity() > index) return;
    try {
        _array.reserve(CapacityFor(index));
    } catch (const std::exception&) {  // no memory for that many elements, or beyond max_size
        Throw(TooLarge);
    }
}

Value& Value::operator[](int64_t index) {
    if (index < 0) Throw("access array[] element with negative index");
    return (*this)[static_cast<uint64_t>(index)];
}

Value& Value::operator[](uint64_t index) {
    if (_type != typeArray) {
        if (_type != typeUndefined) Throw("access array[] element for non-array object");
        ReserveIndex(index);  // a refused index leaves the node undefined
        SetType(typeArray);
    }
    if (index >= _array.size()) {
        ReserveIndex(index);
        _array.resize(static_cast<size_t>(index) + 1);
    }
    return _array[static_cast<size_t>(index)];
}

Value& Value::operator[](std::wstring_view key) {
    if (_type == typeUndefined)
        SetType(typeObject);
    else if (_type != typeObject)
        Throw("access object{} item for non-object object");
    auto it = _keyMap.lower_bound(key);
    if (it == _keyMap.end() || it->first != key) it = _keyMap.emplace_hint(it, MyString_t(key), Value());
    return it->second;
}

Value& Value::operator[](MyString_t&& key) {
    if (_type == typeUndefined)
        SetType(typeObject);
    else if (_type != typeObject)
        Throw("access object{} item for non-object object");
    auto it = _keyMap.lower_bound(key);
    if (it == _keyMap.end() || it->first != key) it = _keyMap.emplace_hint(it, std::move(key), Value());
    return it->second;
}

// --- lookup ----------------------------------------------------------------------------------

const Value* Value::Find(std::wstring_view key) const {
    if (_type != typeObject) Throw("access object{} item for non-object object");
    auto it = _keyMap.find(key);
    return it == _keyMap.end() ? nullptr : &it->second;
}

Value* Value::Find(std::wstring_view key) {
    return const_cast<Value*>(static_cast<const Value&>(*this).Find(key));
}

const Value* Value::FindMultiKey(std::wstring_view path, wchar_t delimiter) const {
    if (path.empty() || path.back() == delimiter) Throw("invalid key");
    const Value* node = this;
    for (;;) {
        const size_t cut = path.find(delimiter);
        node = node->Find(path.substr(0, cut));
        if (!node || cut == std::wstring_view::npos) return node;
        path.remove_prefix(cut + 1);
    }
}

Value* Value::FindMultiKey(std::wstring_view path, wchar_t delimiter) {
    return const_cast<Value*>(static_cast<const Value&>(*this).FindMultiKey(path, delimiter));
}

Value& Value::At(std::wstring_view path, wchar_t delimiter) {
    Value* node = this;
    for (;;) {
        const size_t cut = path.find(delimiter);
        node = &(*node)[path.substr(0, cut)];
        if (cut == std::wstring_view::npos) return *node;
        path.remove_prefix(cut + 1);
    }
}

// --- arrays ----------------------------------------------------------------------------------

size_t Value::ArraySize() const {
    if (_type != typeArray) Throw("access array[] size for non-array object");
    return _array.size();
}

void Value::SetArraySize(size_t size, ObjectType_t elementKind) {
    if (_type != typeUndefined) SetTypeArray();  // another kind throws before anything changes
    if (size > _array.size()) ReserveIndex(size);
    SetTypeArray();
    if (size > _array.size()) {
        const size_t old = _array.size();
        _array.resize(size);
        if (elementKind != typeUndefined)
            for (size_t i = old; i < size; ++i) _array[i].SetType(elementKind);
    } else {
        _array.resize(size);
    }
}

void Value::ClearArray() {
    if (_type == typeUndefined)
        SetType(typeArray);
    else if (_type != typeArray)
        Throw("invalid clear array attempt; object is not an array");
    _array.clear();
}

// --- objects ---------------------------------------------------------------------------------

size_t Value::ObjectSize() const {
    if (_type != typeObject) Throw("access object{} size for non-object object");
    return _keyMap.size();
}

MyObject_t Value::GetMap() const {
    if (_type != typeObject) Throw("map access for a non-map object");
    return _keyMap;
}

void Value::EnumSubObjects(const ObjEnumeratingFunc& func) const {
    if (_type != typeObject) Throw("enumerate object{} items for non-object object");
    for (const auto& [key, member] : _keyMap) func(key, member);
}

// --- deletion --------------------------------------------------------------------------------

void Value::Delete(uint64_t index) {
    if (_type != typeArray) Throw("attempt to delete array element for non-array value");
    if (index >= _array.size()) Throw("index out of array bounds in array delete element");
    _array.erase(_array.begin() + static_cast<ptrdiff_t>(index));
}

bool Value::Delete(std::wstring_view key) {
    if (_type == typeUndefined) {
        SetType(typeObject);
        return false;
    }
    if (_type != typeObject) Throw("attempt to delete subobject{} for non-object");
    auto it = _keyMap.find(key);
    if (it == _keyMap.end()) return false;
    _keyMap.erase(it);
    return true;
}

bool Value::DeleteMultiKey(std::wstring_view path, wchar_t delimiter) {
    Value* node = this;
    for (;;) {
        const size_t cut = path.find(delimiter);
        if (cut == std::wstring_view::npos) return node->Delete(path);
        node = node->Find(path.substr(0, cut));
        if (!node) return false;
        path.remove_prefix(cut + 1);
    }
}

bool Value::DeleteAll() {
    switch (_type) {
    case typeObject: _keyMap.clear(); return true;
    case typeArray: _array.clear(); return true;
    case typeString: _string.clear(); return true;
    default: Throw("attempt to delete all content; must be object/array/string");
    }
}

// --- text ------------------------------------------------------------------------------------

namespace {

// How each ASCII character is written inside a string: 0 copied as it is, 'u' as \u00XX, any
// other letter as a backslash and that letter.
constexpr std::array<char, 128> MakeEscapeLetters() {
    std::array<char, 128> t{};
    for (unsigned c = 0; c < 0x20; ++c) t[c] = 'u';
    t[0x08] = 'b';
    t[0x09] = 't';
    t[0x0A] = 'n';
    t[0x0C] = 'f';
    t[0x0D] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    t['/'] = '/';
    return t;
}
constexpr std::array<char, 128> EscapeLetters = MakeEscapeLetters();

constexpr char HexDigits[] = "0123456789ABCDEF";

template <class Unit>
Unit* PutEscapedUnit(Unit* o, uint32_t unit) {
    o[0] = '\\';
    o[1] = 'u';
    o[2] = static_cast<Unit>(HexDigits[(unit >> 12) & 0xF]);
    o[3] = static_cast<Unit>(HexDigits[(unit >> 8) & 0xF]);
    o[4] = static_cast<Unit>(HexDigits[(unit >> 4) & 0xF]);
    o[5] = static_cast<Unit>(HexDigits[unit & 0xF]);
    return o + 6;
}

inline bool IsHighSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool IsLowSurrogate(uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The longest a character can become: a surrogate pair of escapes.
constexpr size_t MaxUnitsPerChar = 12;

// Writes the characters from p up to blockEnd as the inside of a JSON string, into o, which has
// room for MaxUnitsPerChar units per character; returns the end of what was written and leaves p
// after the last character used. Units are UTF-16 (wchar_t, the wide writer) or UTF-8 bytes (char).
//
// The text must stay valid JSON whose UTF-8 form strict readers accept, so beyond what JSON
// requires escaped, every unit that is not part of a character is escaped too: a surrogate
// without its partner as \uXXXX, a value above U+FFFF (not from the parser, which stores pairs)
// as its pair of escapes, and a value that is no character at all as \uFFFD. A surrogate pair
// is copied (wide) or becomes its one 4-byte sequence (UTF-8). The pair may take one character
// past blockEnd, never past end.
template <class Unit>
Unit* PutStringChars(const wchar_t*& p, const wchar_t* blockEnd, const wchar_t* end, Unit* o) {
    while (p < blockEnd) {
        uint32_t c = static_cast<uint32_t>(*p++);
        if (c < 0x80) {
            const char letter = EscapeLetters[c];
            if (letter == 0) {
                *o++ = static_cast<Unit>(c);
            } else if (letter != 'u') {
                o[0] = '\\';
                o[1] = static_cast<Unit>(letter);
                o += 2;
            } else {
                o = PutEscapedUnit(o, c);
            }
            continue;
        }
        if (c < 0xD800 || (c >= 0xE000 && c <= 0xFFFF)) {
            if constexpr (sizeof(Unit) == 1)
                o += text::EncodeUTF8(c, o);
            else
                *o++ = static_cast<Unit>(c);
            continue;
        }
        if (IsHighSurrogate(c) && p < end && IsLowSurrogate(static_cast<uint32_t>(*p))) {
            const uint32_t low = static_cast<uint32_t>(*p++);
            if constexpr (sizeof(Unit) == 1) {
                o += text::EncodeUTF8(0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00), o);
            } else {
                o[0] = static_cast<Unit>(c);
                o[1] = static_cast<Unit>(low);
                o += 2;
            }
            continue;
        }
        if (c <= 0xDFFF) {
            o = PutEscapedUnit(o, c);  // a surrogate on its own
        } else if (c <= 0x10FFFF) {
            c -= 0x10000;
            o = PutEscapedUnit(o, 0xD800 + (c >> 10));
            o = PutEscapedUnit(o, 0xDC00 + (c & 0x3FF));
        } else {
            o = PutEscapedUnit(o, 0xFFFD);
        }
    }
    return o;
}

// The writer's output: wide text (GetString, PutJsonString) or UTF-8 (GetStringUTF8), formed in
// a buffer on the stack and handed to the string a block at a time, so the string's capacity is
// checked once per block, not once per character. The destructor hands over the rest, also when
// the writer throws, so the text written before the failure stays in the string.
template <class Unit>
class TextSink {
public:
    explicit TextSink(std::basic_string<Unit>& out) : _out(out) {}
    ~TextSink() { Flush(); }
    TextSink(const TextSink&) = delete;
    TextSink& operator=(const TextSink&) = delete;

    void Char(char c) {
        Room(1);
        _buf[_n++] = static_cast<Unit>(c);
    }
    // ASCII text of at most DblTextBufferSize characters.
    void Ascii(const char* s, size_t n) {
        Room(n);
        for (size_t i = 0; i < n; ++i) _buf[_n + i] = static_cast<Unit>(s[i]);
        _n += n;
    }
    void Int(int64_t v) {
        Room(cmn::IntTextBufferSize);
        _n += cmn::int2ch(v, _buf + _n);
    }
    void Dbl(double v) {
        Room(cmn::DblTextBufferSize);
        _n += cmn::float2ch(v, _buf + _n);
    }
    // The quoted, escaped string; each pass takes as many characters as surely fit the buffer.
    void String(std::wstring_view src) {
        Char('"');
        const wchar_t* p = src.data();
        const wchar_t* const end = p + src.size();
        while (p < end) {
            if (Size - _n < MaxUnitsPerChar * 8) Flush();
            const size_t count = std::min<size_t>(static_cast<size_t>(end - p), (Size - _n) / MaxUnitsPerChar);
            _n = static_cast<size_t>(PutStringChars(p, p + count, end, _buf + _n) - _buf);
        }
        Char('"');
    }

private:
    // Room for n more units; callers ask for at most DblTextBufferSize at once.
    void Room(size_t n) {
        if (_n + n > Size) Flush();
    }
    void Flush() {
        _out.append(_buf, _n);
        _n = 0;
    }

    static constexpr size_t Size = 8192 / sizeof(Unit) < 4096 ? 8192 / sizeof(Unit) : 4096;
    std::basic_string<Unit>& _out;
    size_t _n = 0;
    Unit _buf[Size];
};

} // namespace

MyString_t& PutJsonString(MyString_t& dst, std::wstring_view src) {
    TextSink<wchar_t> sink(dst);
    sink.String(src);
    return dst;
}

MyString_t PutJsonString(std::wstring_view src) {
    MyString_t dst;
    return PutJsonString(dst, src);
}

inline void Value::PrefetchContent() const noexcept {
    switch (_type) {
    case typeObject:
        if (!_keyMap.empty()) __builtin_prefetch(&*_keyMap.begin());
        break;
    case typeArray: __builtin_prefetch(_array.data()); break;
    case typeString: __builtin_prefetch(_string.data()); break;
    default: break;
    }
}

template <class Sink>
void Value::WriteText(Sink& sink) const {
    switch (_type) {
    case typeLiteral:
        switch (_literal) {
        case LiteralNull: sink.Ascii("null", 4); return;
        case LiteralFalse: sink.Ascii("false", 5); return;
        case LiteralTrue: sink.Ascii("true", 4); return;
        default: break;
        }
        break;
    case typeObject: {
        sink.Char('{');
        const auto end = _keyMap.end();
        for (auto it = _keyMap.begin(); it != end;) {
            // Members are scattered over the heap: ask for the next one, and for what this one
            // points to, while this one is written.
            const auto next = std::next(it);
            if (next != end) __builtin_prefetch(&*next);
            it->second.PrefetchContent();
            if (it != _keyMap.begin()) sink.Char(',');
            sink.String(it->first);
            sink.Char(':');
            it->second.WriteText(sink);
            it = next;
        }
        sink.Char('}');
        return;
    }
    case typeArray: {
        sink.Char('[');
        for (size_t i = 0; i < _array.size(); ++i) {
            if (i + 1 < _array.size()) _array[i + 1].PrefetchContent();
            if (i) sink.Char(',');
            _array[i].WriteText(sink);
        }
        sink.Char(']');
        return;
    }
    case typeIntNumber: sink.Int(_numberInt); return;
    case typeDblNumber:
        // NaN and the infinities have no JSON form; null keeps the text valid.
        if (!std::isfinite(_numberDbl))
            sink.Ascii("null", 4);
        else
            sink.Dbl(_numberDbl);
        return;
    case typeString: sink.String(_string); return;
    default: break;
    }
    Throw("JSON value undefined: cannot generate text representation");
}

MyString_t& Value::GetString(MyString_t& text) const {
    {
        TextSink<wchar_t> sink(text);
        WriteText(sink);
    }
    return text;
}

MyString_t Value::GetString() const {
    MyString_t text;
    return GetString(text);
}

std::string& Value::GetStringUTF8(std::string& text) const {
    {
        TextSink<char> sink(text);
        WriteText(sink);
    }
    return text;
}

std::string Value::GetStringUTF8() const {
    std::string text;
    return GetStringUTF8(text);
}

} // namespace JSON
