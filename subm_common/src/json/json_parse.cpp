/*
 * A streaming JSON reader and a tree builder that sits on top of it. Parser is a state machine:
 * each character is classed through a table and handed to the step method that _ParserState points
 * to. The steps keep a stack of open containers and send events to an IParserCallback.
 * ParsingBuilder is such a callback and fills a Value tree, with _target pointing at the slot the
 * next value goes into. Value::Parse wires the two together under a nesting limit, and the
 * builder's Exception ends a wide-text parse as false.
 */
#include "json/json_parse.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "fs/textfiles.h"
#include "util/numtext.h"
#include "util/utfconv.h"

namespace JSON {

// --- error texts -----------------------------------------------------------------------------

const char* ParseErrorText(ParseError_t code) noexcept {
    // The table is indexed by the code itself, so the entry at position i is the text for code i,
    // and a new error code needs its text inserted at the same position.
    static const char* const texts[] = {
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
    return code < std::size(texts) ? texts[code] : "unidentified parser error";
}

// --- character classes -----------------------------------------------------------------------

namespace {

using CC = Parser::CharacterClass;

// Classes are built at compile time for each code below MaxTableCharacters, and anything unmatched
// stays charOtherAscii. Only upper-case A–F get charLetter_HEX; lower-case a–f fall under
// charLatinLetter, which is why ParseStep_StringEscapeDigits tests them by value.
constexpr std::array<CC, Parser::MaxTableCharacters> MakeCharClassTable() {
    std::array<CC, Parser::MaxTableCharacters> t{};
    for (unsigned c = 0; c < Parser::MaxTableCharacters; ++c) {
        CC cls = Parser::charOtherAscii;
        // Code 0 acts as the end marker, so the steps treat a zero character as the end of the
        // text.
        if (c == 0) cls = Parser::charEndStream;
        else if (c == '\t') cls = Parser::charTAB;
        else if (c == '\n') cls = Parser::charLF;
        else if (c == '\r') cls = Parser::charCR;
        else if (c < 0x20) cls = Parser::charCtlNonPrint;
        else if (c == ' ') cls = Parser::charSpace;
        else if (c == '"') cls = Parser::charQuotaMark;
        else if (c == ':') cls = Parser::charColon;
        else if (c == '/') cls = Parser::charSlash;
        else if (c == '\\') cls = Parser::charBackSlash;
        else if (c == ',') cls = Parser::charComma;
        else if (c == '.') cls = Parser::charDot;
        else if (c == '+') cls = Parser::charPlus;
        else if (c == '-') cls = Parser::charMinus;
        else if (c == '[') cls = Parser::charLeftBracket;
        else if (c == ']') cls = Parser::charRightBracket;
        else if (c == '{') cls = Parser::charLeftBrace;
        else if (c == '}') cls = Parser::charRightBrace;
        else if (c == '0') cls = Parser::charDigit_Zero;
        else if (c >= '1' && c <= '9') cls = Parser::charDigits_1_9;
        else if (c >= 'A' && c <= 'F') cls = Parser::charLetter_HEX;
        else if ((c >= 'G' && c <= 'Z') || (c >= 'a' && c <= 'z')) cls = Parser::charLatinLetter;
        t[c] = cls;
    }
    return t;
}

// Counts every class from charTAB through charSpace as whitespace. ParseStep_ExpectValue lists
// exactly TAB, LF, CR and space, so that range must hold only those four.
inline bool IsWhitespace(CC cls) { return cls >= Parser::charTAB && cls <= Parser::charSpace; }
inline bool IsDigit(CC cls) { return cls == Parser::charDigit_Zero || cls == Parser::charDigits_1_9; }

// The largest int64_t, and that value divided by ten and rounded down, used as the overflow limits
// before and after the multiplication.
constexpr uint64_t max64val = 9223372036854775807ull;
constexpr uint64_t max64val_divby10 = 922337203685477580ull;

// a = 10a + d unless that leaves the signed 64-bit range; allowNegative admits the one extra
// magnitude of the most negative value.
inline bool AddDigitToAccumulator(uint64_t& a, uint32_t d, bool allowNegative) {
    // Worked example: with a = 922337203685477580, a*10 leaves room for exactly 7. d = 7 gives the
    // int64_t maximum. d = 8 is refused unless allowNegative, because max+1-a = 8 and 2^63 is the
    // magnitude of the minimum. d = 9 is always refused.
    if (a > max64val_divby10) return false;
    a *= 10;
    if (max64val - a < d && !(allowNegative && max64val + 1 - a >= d)) return false;
    a += d;
    return true;
}

} // namespace

// Computed once for the process and shared by every Parser.
const std::array<CC, Parser::MaxTableCharacters> Parser::_CharClassTable = MakeCharClassTable();

// --- parser ----------------------------------------------------------------------------------

Parser::Parser(IParserCallback* callback) : _Callback(callback), _ParserState(&Parser::ParseStep_ExpectBomChar) {
    // Spares reallocations for ordinary nesting depths; a deeper text just grows the vector.
    _Nesting.reserve(32);
}

// Puts the parser back at its first step, so a BOM is accepted again and the error latch is
// cleared. Resetting the callback lets a ParsingBuilder clear its tree as well.
void Parser::Reset() {
    _ParserState = &Parser::ParseStep_ExpectBomChar;
    _TokenCharCounter = 0;
    _Nesting.clear();
    ClearNumber();
    _CharAccum = 0;
    _KeyStringFlag = false;
    _ErrorFlag = false;
    _ErrorCode = errorSuccess;
    if (_Callback) _Callback->Reset();
}

bool Parser::IsFinalState() const { return _ParserState == &Parser::ParseStep_FinalState; }

// Feeds a single character. There is no catch here, so an Exception thrown by the callback reaches
// the caller.
bool Parser::Parse(char32_t character) {
    // The first error freezes the result until Reset.
    if (_ErrorFlag) return false;
    (this->*_ParserState)(Classify(character), character);
    return !_ErrorFlag;
}

namespace {

// A character that stands for itself inside a string.
inline bool IsPlainStringChar(wchar_t wc) {
    const uint32_t c = static_cast<uint32_t>(wc);
    return c >= 0x20 && c != '"' && c != '\\';
}

} // namespace

// Feeds a piece of text. With complete false, more pieces may follow, and a final call with
// complete true is needed to run the end-of-text checks. It stops at the first zero character, and
// it returns as soon as the top-level value is complete, leaving the characters after it unread.
bool Parser::Parse(std::wstring_view text, bool complete) {
    if (_ErrorFlag) return false;
    try {
        const wchar_t* p = text.data();
        const wchar_t* const end = p + text.size();
        while (p != end) {
            const wchar_t wc = *p;
            if (wc == L'\0') break;
            // This fast path runs only inside a string. A plain character excludes controls below
            // 0x20, the quote and the backslash, which are the classes ParseStep_StringNextChar
            // treats specially, so skipping that step for the run changes no result.
            if (_ParserState == &Parser::ParseStep_StringNextChar && IsPlainStringChar(wc)) {
                // Most of a text is string content: hand a run of it over in one event.
                const wchar_t* run = p;
                while (++p != end && IsPlainStringChar(*p)) {
                }
                if (_Callback) {
                    if (_KeyStringFlag)
                        _Callback->KeyStringChars(run, static_cast<size_t>(p - run));
                    else
                        _Callback->ValueStringChars(run, static_cast<size_t>(p - run));
                }
                // p already stands on the first character after the run, so it must not be
                // advanced again.
                continue;
            }
            const char32_t c = static_cast<char32_t>(wc);
            (this->*_ParserState)(Classify(c), c);
            if (_ErrorFlag) return false;
            // p is left as it is; whatever follows the finished value is not looked at.
            if (_ParserState == &Parser::ParseStep_FinalState) return true;
            ++p;
        }
        // The text may stop in the middle of a token, because the state machine keeps its progress
        // in members.
        if (!complete) return true;
        // Succeeds only when ParseEndStream succeeds and the top-level value is finished, so text
        // such as "[1" fails here.
        return ParseEndStream() && IsFinalState();
    } catch (const Exception&) {
        return false;
    }
}

// The flag is set before the callback runs because the callback may throw, and Parse must still
// find the error latched afterwards.
void Parser::Parser_SetNotifySyntaxError(ParseError_t code) {
    _ErrorFlag = true;
    _ErrorCode = code;
    if (_Callback) _Callback->SyntaxError(code);
}

// With no container open, the value just ended is the whole document. Otherwise it is counted in
// the innermost container, and a comma or closing mark comes next.
void Parser::Parser_HandleEndValue() {
    if (_Nesting.empty()) {
        _ParserState = &Parser::ParseStep_FinalState;
        return;
    }
    ParserNestingState& level = _Nesting.back();
    ++level._vcounter;
    _ParserState = level._type == ParsingObject ? &Parser::ParseStep_ObjectExpectValueSeparator
                                                : &Parser::ParseStep_ArrayExpectValueSeparator;
}

// The closing mark must match the innermost open container. For "[1}" the open type is an array,
// so errorMismatchSquareBrackets is reported.
bool Parser::Parser_HandleEndNesting(ParserNestingType type) {
    if (_Nesting.empty()) {
        Parser_SetNotifySyntaxError(errorExtraBraceOrBracket);
        return false;
    }
    const ParserNestingType open = _Nesting.back()._type;
    if (open != type) {
        Parser_SetNotifySyntaxError(open == ParsingObject ? errorMismatchCurlyBraces : errorMismatchSquareBrackets);
        return false;
    }
    _Nesting.pop_back();
    // The closed container is itself a finished value of its parent, or the whole document.
    Parser_HandleEndValue();
    return true;
}

// Counts a value without changing state. The number end step chooses the next state itself for a
// comma, and closing is left to Parser_HandleEndNesting.
void Parser::Parser_CountEndValue() {
    if (!_Nesting.empty()) ++_Nesting.back()._vcounter;
}

// _MaxNesting 0 means no limit. With a limit of 2, "[[[" fails at the third bracket because the
// size is checked before the push.
bool Parser::PushNesting(ParserNestingType type) {
    if (_MaxNesting != 0 && _Nesting.size() >= _MaxNesting) {
        Parser_SetNotifySyntaxError(errorNestingTooDeep);
        return false;
    }
    _Nesting.push_back({type, 0});
    return true;
}

// Returns to plain string content and delivers the decoded character to the key or to the value,
// as the string being read requires.
void Parser::Parser_HandleEndStringEscape(char32_t character) {
    _ParserState = &Parser::ParseStep_StringNextChar;
    if (!_Callback) return;
    if (_KeyStringFlag)
        _Callback->KeyStringChar(character);
    else
        _Callback->ValueStringChar(character);
}

namespace {

// The double nearest to the number written as integer digits, fraction digits (fracDigits of
// them, fraction being their value) and a decimal exponent. The digits are handed to the
// standard library's correctly rounded conversion: scaling by a power of ten in floating point
// would lose the last bit for many texts and turn the smallest subnormals into zero, so numbers
// written by the writer would not read back as the same double.
double DecimalToDouble(uint64_t integer, uint64_t fraction, uint32_t fracDigits, uint64_t exp10, bool expNegative) {
    // The sign is applied by the caller, so "-0.0" becomes -0.0.
    if (integer == 0 && fraction == 0) return 0.0;

    // The value is (integer * 10^fracDigits + fraction) * 10^scale. The exponent is combined with
    // the fraction's length before anything is limited: a fraction of a million zeros and a one,
    // with the exponent 1000001, is exactly 1. Capping the exponent at 2^62 keeps the sum in range
    // and changes nothing, since no double lies that far out.
    constexpr uint64_t ExpCap = uint64_t(1) << 62;
    // Worked example: "1.25e2" gives integer 1, fraction 25, fracDigits 2 and e = 2. The scale is
    // then 0, and the fast path returns 125 * 1e0.
    const int64_t e = static_cast<int64_t>(std::min(exp10, ExpCap)) * (expNegative ? -1 : 1);
    const int64_t scale = e - static_cast<int64_t>(fracDigits);

    // Most numbers have few digits: when the digits form an integer below 2^53 and the power of
    // ten is exact too, one multiplication or division rounds correctly on its own.
    static constexpr double exactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                             1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                             1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    static constexpr uint64_t exactLimit = uint64_t(1) << 53;
    // Limiting fracDigits bounds the loop. The loop itself stops once digits reaches 2^53, so
    // digits*10 can never leave uint64_t.
    if (fracDigits <= 15 && integer < exactLimit) {
        uint64_t digits = integer;
        for (uint32_t i = 0; i < fracDigits && digits < exactLimit; ++i) digits *= 10;
        // The sum stays below 2^53, so it converts to double without rounding.
        if (digits < exactLimit && fraction < exactLimit - digits) {
            digits += fraction;
            // Powers of ten up to 1e22 are exact doubles, so the product or quotient is rounded
            // only once.
            if (scale >= 0 && scale <= 22) return static_cast<double>(digits) * exactPowers[scale];
            if (scale < 0 && scale >= -22) return static_cast<double>(digits) / exactPowers[-scale];
        }
    }

    // The significant digits and the exponent of the last of them. Zeros between the integer's
    // digits and the fraction's are written out up to a limit; beyond it a single 1 stands for
    // the fraction. Every halfway point between two doubles has at most 767 significant digits,
    // so a nonzero digit behind 780 of them rounds exactly as the whole tail does.
    constexpr uint32_t MaxZeros = 780;
    // Room for the digit texts of the integer, the fraction and the exponent, the written zeros,
    // the single '1' and the 'e'.
    char text[cmn::IntTextBufferSize * 3 + MaxZeros + 8];
    char* p = text;
    int64_t exponent = scale;
    // Without a fraction, the fraction's zeros add nothing. For "5.000e400" the text is "5e400".
    if (fraction == 0) {
        p += cmn::uint2ch(integer, p);
        exponent = e;
    } else if (integer == 0) {
        // The fraction's leading zeros only shift the exponent.
        p += cmn::uint2ch(fraction, p);
    } else {
        // Worked example: "12.0034" gives integer 12, n = 2 and zeros = 2, so the text is "120034"
        // with the exponent e-4.
        p += cmn::uint2ch(integer, p);
        char digits[cmn::IntTextBufferSize];
        const size_t n = cmn::uint2ch(fraction, digits);
        // fraction was accumulated from fracDigits digits, so its text has at most that many, and
        // zeros cannot wrap.
        const uint32_t zeros = fracDigits - static_cast<uint32_t>(n);
        if (zeros <= MaxZeros) {
            std::memset(p, '0', zeros);
            p += zeros;
            std::memcpy(p, digits, n);
            p += n;
        } else {
            std::memset(p, '0', MaxZeros);
            p += MaxZeros;
            *p++ = '1';
            // The final '1' stands MaxZeros+1 places behind the point, which fixes the exponent of
            // the last digit.
            exponent = e - MaxZeros - 1;
        }
    }
    // The number of digit characters, used below to tell which way an out-of-range value lies.
    const int64_t mantissaDigits = p - text;
    // Far outside the double range either way; keeps the exponent's text short.
    constexpr int64_t ExpLimit = 100000;
    exponent = std::clamp<int64_t>(exponent, -ExpLimit, ExpLimit);
    *p++ = 'e';
    p += cmn::int2ch(exponent, p);
    double v = 0.0;
    // The general format reads the digits followed by "e" and the signed exponent.
    const auto result = std::from_chars(text, p, v);
    // On out-of-range, from_chars leaves v unchanged, so the result is set here. "1e400" has 1+400
    // > 0 and becomes infinity; "1e-400" has 1-400 ≤ 0 and becomes 0.
    if (result.ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: the position of the point decides which.
        v = mantissaDigits + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return v;
}

} // namespace

// Only a number with neither fraction nor exponent digits is reported as an integer, so "1.0" and
// "1e0" arrive as doubles.
void Parser::Parser_HandleCompletedNumber() {
    const ParsedNumber& n = _Number;
    if (n._FracDigits == 0 && n._ExpoDigits == 0) {
        const uint64_t magnitude = n._Integer;
        // Negation is done on the unsigned value: 5 becomes the bits of -5, and the magnitude 2^63
        // that AddDigitToAccumulator allows for negatives becomes the int64_t minimum. "-0"
        // arrives as integer 0.
        const uint64_t bits = n._NumSign ? 0 - magnitude : magnitude;
        if (_Callback) _Callback->ValueNumberInt(static_cast<int64_t>(bits));
        return;
    }
    double v = DecimalToDouble(n._Integer, n._Fraction, n._FracDigits, n._Exp10, n._LogSign);
    if (n._NumSign) v = -v;
    if (_Callback) _Callback->ValueNumberDbl(v);
}

// --- steps -----------------------------------------------------------------------------------

void Parser::ParseStep_ExpectBomChar(CharacterClass cls, char32_t character) {
    // The state moves on first, so a BOM is accepted only as the very first character. Anything
    // else is read as the start of the value.
    _ParserState = &Parser::ParseStep_ExpectValue;
    if (character == 0xFEFF) return;
    ParseStep_ExpectValue(cls, character);
}

// Starts any value: whitespace is skipped, and the first character picks the step that reads the
// rest.
void Parser::ParseStep_ExpectValue(CharacterClass cls, char32_t character) {
    switch (cls) {
    case charTAB:
    case charLF:
    case charCR:
    case charSpace: return;
    case charQuotaMark:
        _KeyStringFlag = false;
        _ParserState = &Parser::ParseStep_StringNextChar;
        if (_Callback) _Callback->ValueStringBegin();
        return;
    // A minus must be followed by a digit, which ParseStep_NumberExpectIntDigit checks.
    case charMinus:
        ClearNumber();
        _Number._NumSign = true;
        _ParserState = &Parser::ParseStep_NumberExpectIntDigit;
        return;
    case charLeftBracket:
        if (!PushNesting(ParsingArray)) return;
        _ParserState = &Parser::ParseStep_ArrayExpectValue;
        if (_Callback) _Callback->ArrayBegin();
        return;
    case charLeftBrace:
        if (!PushNesting(ParsingObject)) return;
        _ParserState = &Parser::ParseStep_ObjectExpectKey;
        if (_Callback) _Callback->ObjectBegin();
        return;
    // A leading zero skips the integer digits step, so "01" reaches ParseStep_NumberEndToken with
    // a digit and fails with errorWrongNumberSyntax.
    case charDigit_Zero:
        ClearNumber();
        _ParserState = &Parser::ParseStep_NumberExpectDot;
        return;
    case charDigits_1_9:
        ClearNumber();
        _Number._Integer = character - U'0';
        _ParserState = &Parser::ParseStep_NumberRemIntDigits;
        return;
    case charLatinLetter:
        // The first letter is already matched, so the literal step compares against the word from
        // index 1.
        _TokenCharCounter = 1;
        if (character == U'f') {
            _ParserState = &Parser::ParseStep_Literal_false;
            return;
        }
        if (character == U'n') {
            _ParserState = &Parser::ParseStep_Literal_null;
            return;
        }
        if (character == U't') {
            _ParserState = &Parser::ParseStep_Literal_true;
            return;
        }
        // Any other letter, like any character with no case here, cannot start a value.
        break;
    default: break;
    }
    Parser_SetNotifySyntaxError(errorValueExpected);
}

void Parser::ParseStep_ArrayExpectValue(CharacterClass cls, char32_t character) {
    // ']' closes here only while the array holds no value. "[]" is accepted, while "[1,]" reaches
    // ParseStep_ExpectValue with ']' and fails with errorValueExpected. back() is valid because
    // this state is entered only after a push.
    if (cls == charRightBracket && _Nesting.back()._vcounter == 0) {
        if (Parser_HandleEndNesting(ParsingArray) && _Callback) _Callback->ArrayEnd();
        return;
    }
    ParseStep_ExpectValue(cls, character);
}

// Follows each array element; only a comma or ']' may come after whitespace.
void Parser::ParseStep_ArrayExpectValueSeparator(CharacterClass cls, char32_t) {
    if (IsWhitespace(cls)) return;
    if (cls == charComma) {
        _ParserState = &Parser::ParseStep_ArrayExpectValue;
        if (_Callback) _Callback->ArrayNext();
    } else if (cls == charRightBracket) {
        if (Parser_HandleEndNesting(ParsingArray) && _Callback) _Callback->ArrayEnd();
    } else {
        Parser_SetNotifySyntaxError(errorCommaOrRBracketExpected);
    }
}

// Like the array case, '}' is accepted only before the first member, so a trailing comma as in
// {"a":1,} is refused.
void Parser::ParseStep_ObjectExpectKey(CharacterClass cls, char32_t) {
    if (IsWhitespace(cls)) return;
    if (cls == charQuotaMark) {
        _KeyStringFlag = true;
        _ParserState = &Parser::ParseStep_StringNextChar;
        if (_Callback) _Callback->KeyStringBegin();
    } else if (cls == charRightBrace && _Nesting.back()._vcounter == 0) {
        if (Parser_HandleEndNesting(ParsingObject) && _Callback) _Callback->ObjectEnd();
    } else {
        Parser_SetNotifySyntaxError(errorQuotedKeystringExpected);
    }
}

// After the colon, the member's value is read by the common value step; its end is routed back
// here by Parser_HandleEndValue.
void Parser::ParseStep_ObjectExpectKeySeparator(CharacterClass cls, char32_t) {
    if (IsWhitespace(cls)) return;
    if (cls == charColon)
        _ParserState = &Parser::ParseStep_ExpectValue;
    else
        Parser_SetNotifySyntaxError(errorColonSeparatorExpected);
}

// Follows each member value: a comma starts the next key, and '}' closes the object.
void Parser::ParseStep_ObjectExpectValueSeparator(CharacterClass cls, char32_t) {
    if (IsWhitespace(cls)) return;
    if (cls == charComma) {
        _ParserState = &Parser::ParseStep_ObjectExpectKey;
        if (_Callback) _Callback->ObjectNext();
    } else if (cls == charRightBrace) {
        if (Parser_HandleEndNesting(ParsingObject) && _Callback) _Callback->ObjectEnd();
    } else {
        Parser_SetNotifySyntaxError(errorCommaOrRBraceExpected);
    }
}

// Reads content after the opening quote. The callbacks only learn from _KeyStringFlag whether the
// characters belong to a key or to a value.
void Parser::ParseStep_StringNextChar(CharacterClass cls, char32_t character) {
    switch (cls) {
    case charBackSlash:
        _CharAccum = 0;
        _ParserState = &Parser::ParseStep_StringEscapeChar;
        return;
    case charQuotaMark:
        if (_KeyStringFlag) {
            _KeyStringFlag = false;
            _ParserState = &Parser::ParseStep_ObjectExpectKeySeparator;
            if (_Callback) _Callback->KeyStringEnd();
        } else {
            // The value is counted and the state moved before the callback hears the string's end.
            Parser_HandleEndValue();
            if (_Callback) _Callback->ValueStringEnd();
        }
        return;
    case charEndStream: Parser_SetNotifySyntaxError(errorUnclosedString); return;
    case charCtlNonPrint:
    case charTAB:
    case charLF:
    case charCR: Parser_SetNotifySyntaxError(errorInvalidCharacterInString); return;
    // Non-ASCII characters and anything above the table land here and pass through unchanged.
    default:
        if (!_Callback) return;
        if (_KeyStringFlag)
            _Callback->KeyStringChar(character);
        else
            _Callback->ValueStringChar(character);
    }
}

// Only the character itself matters, so its class is ignored.
void Parser::ParseStep_StringEscapeChar(CharacterClass, char32_t character) {
    switch (character) {
    case U'b': Parser_HandleEndStringEscape(0x08); return;
    case U'f': Parser_HandleEndStringEscape(0x0C); return;
    case U'n': Parser_HandleEndStringEscape(0x0A); return;
    case U'r': Parser_HandleEndStringEscape(0x0D); return;
    case U't': Parser_HandleEndStringEscape(0x09); return;
    case U'"':
    case U'/':
    case U'\\': Parser_HandleEndStringEscape(character); return;
    // Four hexadecimal digits follow; the counter and accumulator start from zero for them.
    case U'u':
        _CharAccum = 0;
        _TokenCharCounter = 0;
        _ParserState = &Parser::ParseStep_StringEscapeDigits;
        return;
    default: Parser_SetNotifySyntaxError(errorInvalidEscapeSequence);
    }
}

// Hexadecimal digits of either case: JSON allows both, and peers write lower case.
void Parser::ParseStep_StringEscapeDigits(CharacterClass cls, char32_t character) {
    uint32_t digit;
    if (IsDigit(cls))
        digit = character - U'0';
    else if (cls == charLetter_HEX)
        digit = character - U'A' + 10;
    else if (character >= U'a' && character <= U'f')
        digit = character - U'a' + 10;
    else
        return Parser_SetNotifySyntaxError(errorInvalidEscapeSequence);
    _CharAccum = _CharAccum * 16 + digit;
    if (++_TokenCharCounter == 4) Parser_HandleEndStringEscape(_CharAccum);
}

// Runs only right after a minus sign.
void Parser::ParseStep_NumberExpectIntDigit(CharacterClass cls, char32_t character) {
    if (cls == charDigit_Zero) {
        _ParserState = &Parser::ParseStep_NumberExpectDot;
    } else if (cls == charDigits_1_9) {
        _Number._Integer = character - U'0';
        _ParserState = &Parser::ParseStep_NumberRemIntDigits;
    } else {
        Parser_SetNotifySyntaxError(errorNumberDigitExpected);
    }
}

// Negative numbers may reach the magnitude 2^63, which turns into the int64_t minimum at the end.
void Parser::ParseStep_NumberRemIntDigits(CharacterClass cls, char32_t character) {
    if (IsDigit(cls)) {
        if (!AddDigitToAccumulator(_Number._Integer, character - U'0', _Number._NumSign))
            Parser_SetNotifySyntaxError(errorIntegerDigitsOverflow);
        return;
    }
    ParseStep_NumberExpectDot(cls, character);
}

// Follows the integer part: a dot starts the fraction, 'e' or 'E' the exponent, and anything else
// must end the number.
void Parser::ParseStep_NumberExpectDot(CharacterClass cls, char32_t character) {
    if (cls == charDot)
        _ParserState = &Parser::ParseStep_NumberFracDigits;
    else if (character == U'e' || character == U'E')
        _ParserState = &Parser::ParseStep_NumberExpoDigits;
    else
        ParseStep_NumberEndToken(cls, character);
}

// The fraction is kept as an integer value plus its digit count. ".05" gives fraction 5 and
// _FracDigits 2, so leading zeros are kept only as the count.
void Parser::ParseStep_NumberFracDigits(CharacterClass cls, char32_t character) {
    if (IsDigit(cls)) {
        // Leading zeros never overflow the value, but their count must stay exact.
        if (!AddDigitToAccumulator(_Number._Fraction, character - U'0', false) ||
            _Number._FracDigits == std::numeric_limits<uint32_t>::max())
            Parser_SetNotifySyntaxError(errorFractionDigitsOverflow);
        else
            ++_Number._FracDigits;
        return;
    }
    // A dot needs at least one digit after it, so "1." followed by a delimiter fails.
    if (_Number._FracDigits == 0) return Parser_SetNotifySyntaxError(errorNumberDigitExpected);
    if (character == U'e' || character == U'E')
        _ParserState = &Parser::ParseStep_NumberExpoDigits;
    else
        ParseStep_NumberEndToken(cls, character);
}

// The exponent's magnitude and sign are kept apart, and DecimalToDouble joins them.
void Parser::ParseStep_NumberExpoDigits(CharacterClass cls, char32_t character) {
    if (cls == charPlus) return;
    if (cls == charMinus) {
        _Number._LogSign = true;
        return;
    }
    if (IsDigit(cls)) {
        if (!AddDigitToAccumulator(_Number._Exp10, character - U'0', false))
            Parser_SetNotifySyntaxError(errorExponentDigitsOverflow);
        else if (_Number._ExpoDigits != std::numeric_limits<uint32_t>::max())
            ++_Number._ExpoDigits;  // only tells whether there was a digit
        return;
    }
    // "1e" followed by a delimiter has no exponent digit and fails.
    if (_Number._ExpoDigits == 0) return Parser_SetNotifySyntaxError(errorNumberDigitExpected);
    ParseStep_NumberEndToken(cls, character);
}

// A number has no end mark of its own, so the character after it is read here both as the number's
// end and as the next piece of syntax.
void Parser::ParseStep_NumberEndToken(CharacterClass cls, char32_t) {
    switch (cls) {
    // A number can stand at the end of the text only at top level; inside a container, it is
    // delivered and the unclosed container is then reported.
    case charEndStream:
        Parser_HandleEndValue();
        Parser_HandleCompletedNumber();
        if (!_Nesting.empty()) Parser_SetNotifySyntaxError(errorUnclosedBracketOrBrace);
        return;
    case charTAB:
    case charLF:
    case charCR:
    case charSpace:
        Parser_HandleEndValue();
        Parser_HandleCompletedNumber();
        return;
    case charComma:
        // A comma at top level, as in "1,2", is an error. The number has already been delivered
        // when that is found.
        Parser_CountEndValue();
        Parser_HandleCompletedNumber();
        if (_Nesting.empty()) return Parser_SetNotifySyntaxError(errorInvalidCommaChar);
        if (_Nesting.back()._type == ParsingObject) {
            _ParserState = &Parser::ParseStep_ObjectExpectKey;
            if (_Callback) _Callback->ObjectNext();
        } else {
            _ParserState = &Parser::ParseStep_ArrayExpectValue;
            if (_Callback) _Callback->ArrayNext();
        }
        return;
    case charRightBracket:
        Parser_CountEndValue();
        Parser_HandleCompletedNumber();
        if (Parser_HandleEndNesting(ParsingArray) && _Callback) _Callback->ArrayEnd();
        return;
    case charRightBrace:
        Parser_CountEndValue();
        Parser_HandleCompletedNumber();
        if (Parser_HandleEndNesting(ParsingObject) && _Callback) _Callback->ObjectEnd();
        return;
    // Any other character, for example the 'a' in "12a", cannot follow a number.
    default: Parser_SetNotifySyntaxError(errorWrongNumberSyntax);
    }
}

// Compares each character with word at _TokenCharCounter. For "nul!", the '!' at index 3 does not
// equal 'l' and fails. After all length characters match, the literal is delivered as a finished
// value.
void Parser::ParseLiteral(const char* word, size_t length, LiteralValue_t literal, char32_t character) {
    if (_ErrorFlag) return;
    // The cast keeps the comparison to the byte's value in the range 0 to 255.
    if (character != static_cast<unsigned char>(word[_TokenCharCounter]))
        return Parser_SetNotifySyntaxError(errorWrongLiteralChar);
    if (++_TokenCharCounter < length) return;
    Parser_HandleEndValue();
    if (_Callback) _Callback->ValueLiteral(literal);
}

void Parser::ParseStep_Literal_false(CharacterClass, char32_t character) {
    ParseLiteral("false", 5, LiteralFalse, character);
}

void Parser::ParseStep_Literal_true(CharacterClass, char32_t character) {
    ParseLiteral("true", 4, LiteralTrue, character);
}

void Parser::ParseStep_Literal_null(CharacterClass, char32_t character) {
    ParseLiteral("null", 4, LiteralNull, character);
}

// After the top-level value, only whitespace or the end marker may follow.
void Parser::ParseStep_FinalState(CharacterClass cls, char32_t) {
    if (cls == charEndStream || IsWhitespace(cls)) return;
    Parser_SetNotifySyntaxError(errorInvalidEndStreamChars);
}

// nothrow new gives an empty pointer when allocation fails, so the caller must check the result.
std::unique_ptr<IParser> CreateParser(IParserCallback* callback) {
    return std::unique_ptr<IParser>(new (std::nothrow) Parser(callback));
}

// --- builder ---------------------------------------------------------------------------------

ParsingBuilder::ParsingBuilder(Value* target) : _target(target) {
    // The root is cleared first because NewValue refuses a slot that already holds a value.
    if (_target) _target->Clear();
}

// With containers open, the stack's first entry is the root, so _target is moved back to it before
// clearing the partly built tree. With the stack empty, _target already is the root.
void ParsingBuilder::Reset() {
    if (!_stack.empty()) _target = _stack.front()._ptVal;
    _stack.clear();
    _keyAcc.clear();
    _pending.Clear();
    if (_target) _target->Clear();
}

void ParsingBuilder::Reset(Value* target) {
    Reset();
    _target = target;
    if (_target) _target->Clear();
}

// Turns every syntax error into an Exception; the wide-text Parser::Parse catches it and returns
// false.
void ParsingBuilder::SyntaxError(ParseError_t code) { throw Exception(ParseErrorText(code)); }

// A value may only go into a real slot that has not been filled yet. _pending is refused because a
// member value must come after its key.
Value& ParsingBuilder::NewValue() {
    if (!_target || _target == &_pending) throw Exception("internal error");
    if (_target->_type != typeUndefined) throw Exception("value already assigned");
    return *_target;
}

// Gets the innermost open container and checks that it has the kind the event expects.
Value& ParsingBuilder::TopContainer(ObjectType_t kind, const char* emptyText) {
    if (_stack.empty()) throw Exception(emptyText);
    Value& top = *_stack.back()._ptVal;
    if (top._type != kind) throw Exception("internal error");
    return top;
}

// The object becomes the innermost container, and the first member's slot is prepared before its
// key arrives.
void ParsingBuilder::ObjectBegin() {
    Value& node = NewValue();
    node._type = typeObject;
    _stack.push_back({&node});
    BeginMember(node);
}

// Prepares the next member's slot after a comma inside the object.
void ParsingBuilder::ObjectNext() { BeginMember(TopContainer(typeObject, "stack must not be empty within object")); }

// The member whose key comes next waits outside the map, as _pending, until its key ends and it
// is filed under that key. (Parking it in the map under a placeholder key instead would make a
// real member of that name collide with it and refuse valid text.)
void ParsingBuilder::BeginMember(Value&) {
    // Nothing is written into _pending; it only marks that a key is due. KeyStringEnd then moves
    // _target to the map entry.
    _pending.Clear();
    _target = &_pending;
}

// A new key starts with an empty accumulator.
void ParsingBuilder::KeyStringBegin() { _keyAcc.clear(); }

// Worked example: U+1F600 leaves 0xF600 after subtracting 0x10000, giving the pair D83D DE00.
void ParsingBuilder::KeyStringChar(char32_t character) {
    if (character > 0x10FFFF) throw Exception("illegal UTF-32 character");
    if (character > 0xFFFF) {
        const char32_t c = character - 0x10000;
        _keyAcc.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
        _keyAcc.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
    } else {
        _keyAcc.push_back(static_cast<wchar_t>(character));
    }
}

namespace {

// Appends characters, a character above U+FFFF as its surrogate pair.
void AppendUtf16(MyString_t& s, const wchar_t* chars, size_t count) {
    // The leading run of characters up to U+FFFF is appended in one call; only the rest is looked
    // at one by one.
    size_t plain = 0;
    while (plain < count && static_cast<uint32_t>(chars[plain]) <= 0xFFFF) ++plain;
    s.append(chars, plain);
    for (size_t i = plain; i < count; ++i) {
        const uint32_t c = static_cast<uint32_t>(chars[i]);
        if (c <= 0xFFFF) {
            s.push_back(static_cast<wchar_t>(c));
            continue;
        }
        if (c > 0x10FFFF) throw Exception("illegal UTF-32 character");
        s.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
        s.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
}

} // namespace

void ParsingBuilder::KeyStringChars(const wchar_t* chars, size_t count) { AppendUtf16(_keyAcc, chars, count); }

// _target is the string node that ValueStringBegin typed.
void ParsingBuilder::ValueStringChars(const wchar_t* chars, size_t count) {
    if (!_target) throw Exception("internal error");
    AppendUtf16(_target->_string, chars, count);
}

void ParsingBuilder::KeyStringEnd() {
    Value& top = TopContainer(typeObject, "stack must not be empty within object");
    if (_target != &_pending) throw Exception("internal error");
    // Copied rather than moved: the key gets a buffer of its own size and _keyAcc keeps its
    // buffer for the next key.
    auto [it, inserted] = top._keyMap.try_emplace(_keyAcc);
    // Clearing the old value lets NewValue accept the new one; otherwise it would throw "value
    // already assigned".
    if (!inserted) it->second.Clear();  // a repeated key: the later value wins
    _target = &it->second;
    _keyAcc.clear();
}

// The first element slot is created at once so the first value has somewhere to go; "[]" leaves it
// undefined for EndContainer to remove.
void ParsingBuilder::ArrayBegin() {
    Value& node = NewValue();
    node._type = typeArray;
    node._array.emplace_back();
    _stack.push_back({&node});
    // The element pointer stays valid because the array grows only in ArrayNext, after the element
    // and any container inside it are finished.
    _target = &node._array.back();
}

void ParsingBuilder::ArrayNext() {
    Value& top = TopContainer(typeArray, "stack must not be empty within array");
    top._array.emplace_back();
    _target = &top._array.back();
}

void ParsingBuilder::EndContainer() {
    if (_stack.empty()) throw Exception("stack exhausted");
    // "[]" leaves its placeholder element behind ("{}" only a pending member that was never
    // filed); nothing else can be undefined here.
    const bool placeholderLeft = _target && _target != &_pending && _target->_type == typeUndefined;
    Value& container = *_stack.back()._ptVal;
    _stack.pop_back();
    // The closed container becomes the target, so a following value without a separator would be
    // refused by NewValue.
    _target = &container;
    if (!placeholderLeft) return;
    if (container._type == typeObject && container._keyMap.size() == 1)
        container._keyMap.clear();
    else if (container._type == typeArray && container._array.size() == 1)
        container._array.clear();
}

void ParsingBuilder::ObjectEnd() { EndContainer(); }

void ParsingBuilder::ArrayEnd() { EndContainer(); }

// Types the slot as a string; the characters are appended later through _target.
void ParsingBuilder::ValueStringBegin() {
    Value& node = NewValue();
    node._type = typeString;
}

// Characters above U+FFFF are stored as surrogate pairs, the same way as in key strings.
void ParsingBuilder::ValueStringChar(char32_t character) {
    if (!_target) throw Exception("internal error");
    MyString_t& s = _target->_string;
    if (character > 0xFFFF) {
        if (character > 0x10FFFF) throw Exception("illegal UTF-32 character");
        const char32_t c = character - 0x10000;
        s.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
        s.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
    } else {
        s.push_back(static_cast<wchar_t>(character));
    }
}

// Nothing to finish: the next separator or closing mark moves _target on.
void ParsingBuilder::ValueStringEnd() {}

// Literals and numbers each fill the current slot exactly once through NewValue.
void ParsingBuilder::ValueLiteral(LiteralValue_t literal) {
    Value& node = NewValue();
    node._type = typeLiteral;
    node._literal = literal;
}

void ParsingBuilder::ValueNumberInt(int64_t value) {
    Value& node = NewValue();
    node._type = typeIntNumber;
    node._numberInt = value;
}

void ParsingBuilder::ValueNumberDbl(double value) {
    Value& node = NewValue();
    node._type = typeDblNumber;
    node._numberDbl = value;
}

// --- whole-text entry points -----------------------------------------------------------------

bool Value::Parse(std::wstring_view text, Value& node) {
    // The builder clears node first, so on failure node holds whatever was built up to the error.
    ParsingBuilder builder(&node);
    Parser parser(&builder);
    parser.SetMaxNesting(MaxParseNesting);
    return parser.Parse(text, true);
}

bool Value::Parse(std::string_view utf8, Value& node) {
    // A text that does not decode reads as empty, so it fails as an empty text does.
    if (!text::IsValidUTF8(utf8)) utf8 = std::string_view();
    ParsingBuilder builder(&node);
    Parser parser(&builder);
    parser.SetMaxNesting(MaxParseNesting);
    // Decoded and fed piece by piece: a large text never exists as wide text in full.
    wchar_t chunk[1024];
    while (!utf8.empty()) {
        // piece covers the wide characters the decoder wrote into chunk, which bounds the memory
        // to the chunk whatever the input size.
        std::wstring_view piece(chunk, text::DecodeUTF8Prefix(utf8, chunk, std::size(chunk)));
        const size_t zero = piece.find(L'\0');
        if (zero != std::wstring_view::npos) {
            // Text ends at its first zero character.
            piece = piece.substr(0, zero);
            utf8 = std::string_view();
        }
        if (!parser.Parse(piece, false)) return false;
        // As in the wide-text Parse, the text after a complete value is not read.
        if (parser.IsFinalState()) return true;
    }
    // An empty final piece with complete set runs the end-of-text checks, which decide texts such
    // as "[1".
    return parser.Parse(std::wstring_view(), true);
}

bool Value::ParseFile(const std::wstring& path, Value& node) {
    std::wstring text;
    // false is the whole answer here; the reading error's record is not logged as well.
    if (!fs::ReadStringFromFile(path, text).Silent().IsOk()) return false;
    if (text.empty()) return false;  // empty, or not UTF-8
    std::wstring_view content(text);
    // front() is safe since the text was checked for being empty; a leading BOM is dropped before
    // parsing.
    if (content.front() == 0xFEFF) content.remove_prefix(1);
    return Parse(content, node);
}

} // namespace JSON
