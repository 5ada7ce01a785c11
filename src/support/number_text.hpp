// Numbers as text in their shortest exact form: the fewest significant
// digits that read back as the same value, laid out as Arrow's CSV writer
// lays them out (so that a table reads the same whichever wrote it):
// positional between 1e-6 and 1e10 (0.000001, 123.5, 1500000000), else
// scientific with a signed exponent (1e-7, 1.5e+10); no trailing ".0";
// nan (whatever its sign), inf and -inf.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace rasterloom::text {

// Decimal exponents of the leading digit written positionally.
inline constexpr int POSITIONAL_LOW = -6;
inline constexpr int POSITIONAL_HIGH = 9;

// The longest text of a number: a sign, 17 digits, a point, "e-" and three
// digits, or a sign, "0.", five zeros and 17 digits.
inline constexpr std::size_t NUMBER_TEXT_MAX = 32;

// Writes v (a double or a float: the shortest digits of its own type) at
// `at`, which has room for NUMBER_TEXT_MAX characters; returns the end.
template <class F>
char* write_number(char* at, F v) noexcept {
    static_assert(std::is_floating_point_v<F>);
    if (std::isnan(v)) {
        std::memcpy(at, "nan", 3);
        return at + 3;
    }
    if (std::isinf(v)) {
        if (v < 0) {
            *at++ = '-';
        }
        std::memcpy(at, "inf", 3);
        return at + 3;
    }
    // d.ddde[+-]xx: the shortest digits and the exponent of the first.
    char scientific[NUMBER_TEXT_MAX];
    const char* const end = std::to_chars(scientific, scientific + sizeof scientific, v,
                                          std::chars_format::scientific).ptr;
    const char* p = scientific;
    if (*p == '-') {
        *at++ = '-';
        ++p;
    }
    char digits[NUMBER_TEXT_MAX];
    std::size_t count = 0;
    for (; p < end && *p != 'e'; ++p) {
        if (*p != '.') {
            digits[count++] = *p;
        }
    }
    // The exponent: "e", a sign, then two or three digits.
    int exponent = 0;
    const bool negative = p + 1 < end && p[1] == '-';
    for (const char* e = p + 2; e < end; ++e) {
        exponent = exponent * 10 + (*e - '0');
    }
    if (negative) {
        exponent = -exponent;
    }
    if (exponent >= POSITIONAL_LOW && exponent <= POSITIONAL_HIGH) {
        if (exponent < 0) {
            *at++ = '0';
            *at++ = '.';
            for (int z = -exponent - 1; z > 0; --z) {
                *at++ = '0';
            }
            std::memcpy(at, digits, count);
            return at + count;
        }
        const auto whole = static_cast<std::size_t>(exponent) + 1;
        if (count <= whole) {
            std::memcpy(at, digits, count);
            at += count;
            for (std::size_t z = count; z < whole; ++z) {
                *at++ = '0';
            }
            return at;
        }
        std::memcpy(at, digits, whole);
        at += whole;
        *at++ = '.';
        std::memcpy(at, digits + whole, count - whole);
        return at + (count - whole);
    }
    *at++ = digits[0];
    if (count > 1) {
        *at++ = '.';
        std::memcpy(at, digits + 1, count - 1);
        at += count - 1;
    }
    *at++ = 'e';
    *at++ = exponent < 0 ? '-' : '+';
    return std::to_chars(at, at + 4, exponent < 0 ? -exponent : exponent).ptr;
}

// Writes v at `at`, which has room for NUMBER_TEXT_MAX characters; returns
// the end.
inline char* write_integer(char* at, std::int64_t v) noexcept {
    return std::to_chars(at, at + NUMBER_TEXT_MAX, v).ptr;
}

template <class F>
void append_number(std::string& out, F v) {
    char text[NUMBER_TEXT_MAX];
    out.append(text, write_number(text, v));
}

inline void append_integer(std::string& out, std::int64_t v) {
    char text[NUMBER_TEXT_MAX];
    out.append(text, write_integer(text, v));
}

}  // namespace rasterloom::text
