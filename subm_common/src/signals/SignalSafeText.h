// Text formatting for signal handlers: appends texts and integers to a caller's fixed buffer,
// without stdio, allocation or locale, and never past the buffer's end. The one integer
// formatter of the signal layer (crash record, stack frames, signal names).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace os {

// Keeps one byte of the buffer for the terminating zero.
class SignalSafeText {
public:
    SignalSafeText(char* buffer, size_t capacity) : _begin(buffer), _out(buffer), _end(buffer + capacity - 1) {}

    size_t Room() const { return static_cast<size_t>(_end - _out); }
    size_t Size() const { return static_cast<size_t>(_out - _begin); }
    void Terminate() { *_out = '\0'; }

    void Append(const char* text, size_t n) {
        if (n > Room()) n = Room();
        std::memcpy(_out, text, n);
        _out += n;
    }
    void Append(const char* text) { Append(text, std::strlen(text)); }
    void Fill(char c, size_t n) {
        while (n-- > 0 && _out < _end) *_out++ = c;
    }
    // Decimal, left-justified in width.
    void AppendDecimal(int64_t value, size_t width = 0) {
        char digits[24];
        const size_t n = Decimal(value, digits);
        Append(digits, n);
        if (n < width) Fill(' ', width - n);
    }
    // As printf's %*p: "0x" and lower-case hex right-justified in width, "(nil)" for null.
    void AppendPointer(const void* address, size_t width) {
        char text[24];
        size_t n;
        if (!address) {
            std::memcpy(text, "(nil)", 5);
            n = 5;
        } else {
            text[0] = '0';
            text[1] = 'x';
            n = 2 + Hex(reinterpret_cast<uintptr_t>(address), text + 2);
        }
        if (n < width) Fill(' ', width - n);
        Append(text, n);
    }
    void AppendHex(uintptr_t value) {
        char text[24];
        Append(text, Hex(value, text));
    }

private:
    static size_t Decimal(int64_t value, char* out) {
        char reversed[24];
        size_t n = 0;
        uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        do {
            reversed[n++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        size_t size = 0;
        if (value < 0) out[size++] = '-';
        while (n > 0) out[size++] = reversed[--n];
        return size;
    }
    static size_t Hex(uintptr_t value, char* out) {
        char reversed[24];
        size_t n = 0;
        do {
            reversed[n++] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
        } while (value != 0);
        size_t size = 0;
        while (n > 0) out[size++] = reversed[--n];
        return size;
    }

    char* _begin;
    char* _out;
    char* _end;
};

} // namespace os
