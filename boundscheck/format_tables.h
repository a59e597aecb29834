// Character classes and state transitions of the format parser, shared by the narrow and the
// wide output engine. Internal linkage only.
#ifndef FENLOCK_FORMAT_TABLES_H
#define FENLOCK_FORMAT_TABLES_H

#include <cstdint>
#include <type_traits>

namespace fenlock {
namespace {

enum CharClass : uint8_t { kOther, kPercent, kDot, kStar, kZero, kDigit, kFlag, kSize, kType, kClassCount };

enum State : uint8_t { kNormal, kPercentSt, kFlagSt, kWidth, kDotSt, kPrecision, kSizeSt, kTypeSt, kInvalid };

// Class of each character 0..126; everything else is "other".
constexpr CharClass ClassOf7Bit(unsigned c)
{
    switch (c) {
    case '%': return kPercent;
    case '.': return kDot;
    case '*': return kStar;
    case '0': return kZero;
    case ' ': case '#': case '+': case '-': return kFlag;
    case 'I': case 'L': case 'N': case 'Z': case 'h': case 'j': case 'l': case 'q': case 't': case 'w':
    case 'z': return kSize;
    case 'C': case 'E': case 'F': case 'G': case 'S': case 'X': case 'c': case 'd': case 'e': case 'f':
    case 'g': case 'i': case 'o': case 'p': case 's': case 'u': case 'x': return kType;
    default: return (c >= '1' && c <= '9') ? kDigit : kOther;
    }
}

template <typename Ch>
CharClass ClassOf(Ch ch)
{
    // Narrow characters are looked at as bytes, wide ones as code points.
    auto c = static_cast<uint32_t>(static_cast<typename std::make_unsigned<Ch>::type>(ch));
    return c <= 126 ? ClassOf7Bit(c) : kOther;
}

// Next state from the current state (row) and the class of the character (column).
constexpr State kNextState[kInvalid][kClassCount] = {
    //            other     %           .       *           0           1-9         flag      size      type
    /* normal */ {kNormal, kPercentSt, kNormal, kNormal, kNormal, kNormal, kNormal, kNormal, kNormal},
    /* percent */ {kInvalid, kNormal, kDotSt, kWidth, kFlagSt, kWidth, kFlagSt, kSizeSt, kTypeSt},
    /* flag */ {kInvalid, kInvalid, kDotSt, kWidth, kFlagSt, kWidth, kFlagSt, kSizeSt, kTypeSt},
    /* width */ {kInvalid, kInvalid, kDotSt, kInvalid, kWidth, kWidth, kInvalid, kSizeSt, kTypeSt},
    /* dot */ {kInvalid, kInvalid, kInvalid, kPrecision, kPrecision, kPrecision, kInvalid, kSizeSt, kTypeSt},
    /* precision */ {kInvalid, kInvalid, kInvalid, kInvalid, kPrecision, kPrecision, kInvalid, kSizeSt, kTypeSt},
    /* size */ {kInvalid, kInvalid, kInvalid, kInvalid, kInvalid, kInvalid, kInvalid, kSizeSt, kTypeSt},
    /* type */ {kNormal, kPercentSt, kNormal, kNormal, kNormal, kNormal, kNormal, kNormal, kNormal},
};

// Limits on widths and precisions (see the engine for where each applies).
constexpr int kMaxStarWidth = 214748360;        // a '*' width above this is an error
constexpr int kMaxWidthBeforeDigit = 21474836;  // a width above this takes no further digit
constexpr int kMaxStarPrecision = 214748360;    // a '*' precision above this is an error
constexpr int kMaxPrecisionBeforeDigit = 21474836;
constexpr int kMaxIntegerPrecision = 512;
// Floating conversions with a precision at or above these are refused as format errors.
constexpr int kMaxFloatPrecision = 214748011;
constexpr int kMaxLongDoublePrecision = 214743388;

}  // namespace
}  // namespace fenlock

#endif  // FENLOCK_FORMAT_TABLES_H
