// One conversion of a scan format: its record and the parser of the text between '%' and the
// conversion letter. Shared by the engines and by the emptying of destinations on empty input.
#ifndef FENLOCK_INPUT_CONVERSION_H
#define FENLOCK_INPUT_CONVERSION_H

#include <type_traits>

namespace fenlock {
namespace {

enum SizeClass { kSizeChar = -1, kSizeShort = 0, kSizeInt = 1, kSizeLong = 2, kSizeLongLong = 3 };
enum CharWidth { kWidthUnset = 0, kWidthNarrow = 1, kWidthWide = 2 };

// Widths above this before another digit would leave the int range.
constexpr int kMaxWidthBeforeDigit = 21474836;

struct Conversion {
    bool suppress = false;
    bool widthGiven = false;
    int width = 0;
    int sizeClass = kSizeInt;
    bool is64 = false;
    int charWidth = kWidthUnset;
    // Lower-case conversion letter ('[' for a scanset); 0 when the format ended first.
    unsigned letter = 0;
    bool wideDest() const { return charWidth == kWidthWide; }
};

template <typename CharT>
inline unsigned Code(CharT c)
{
    return static_cast<unsigned>(static_cast<typename std::make_unsigned<CharT>::type>(c));
}

// Parses the conversion that starts after a '%'. On success p points at the conversion letter
// (or at the terminator when the format ended, letter 0) and the result is true; a width that
// grows too large is a format error (false).
template <typename CharT>
bool ParseConversion(const CharT *&p, Conversion &conv)
{
    for (;;) {
        unsigned c = Code(*p);
        if (c >= '0' && c <= '9') {
            if (conv.width > kMaxWidthBeforeDigit) {
                return false;
            }
            conv.width = conv.width * 10 + static_cast<int>(c - '0');
            conv.widthGiven = true;
            ++p;
            continue;
        }
        switch (c) {
        case '*':
            conv.suppress = true;
            ++p;
            continue;
        case 'F':
        case 'N':
            ++p;
            continue;
        case 'h':
            if (conv.sizeClass > kSizeChar) {
                --conv.sizeClass;
            }
            conv.charWidth = kWidthNarrow;
            ++p;
            continue;
        case 'l':
            conv.is64 = true;
            if (Code(p[1]) == 'l') {
                conv.sizeClass = kSizeLongLong;
                p += 2;
            } else {
                conv.sizeClass = kSizeLong;
                conv.charWidth = kWidthWide;
                ++p;
            }
            continue;
        case 'L':
        case 'j':
        case 'q':
        case 't':
        case 'z':
            conv.sizeClass = kSizeLongLong;
            conv.is64 = true;
            ++p;
            continue;
        case 'w':
            conv.charWidth = kWidthWide;
            ++p;
            continue;
        case 'I': {
            unsigned n1 = Code(p[1]);
            unsigned n2 = n1 == 0 ? 0 : Code(p[2]);
            if (n1 == '6' && n2 == '4') {
                conv.is64 = true;
                p += 3;
                continue;
            }
            if (n1 == '3' && n2 == '2') {
                p += 3;
                continue;
            }
            conv.is64 = true;
            if (n1 == 'd' || n1 == 'i' || n1 == 'o' || n1 == 'x' || n1 == 'X') {
                ++p;
                continue;
            }
            conv.letter = 'i';  // 'I' alone stands for i
            return true;
        }
        default:
            break;
        }
        // The conversion letter, folded to lower case; C and S mean wide characters unless a
        // size letter said otherwise.
        if (c >= 'A' && c <= 'Z') {
            if (conv.charWidth == kWidthUnset && (c == 'C' || c == 'S')) {
                conv.charWidth = kWidthWide;
            }
            c += 'a' - 'A';
        }
        if (conv.charWidth == kWidthUnset) {
            conv.charWidth = kWidthNarrow;
        }
        conv.letter = c;
        return true;
    }
}

// For a format positioned just after '[': the closing ']' of the scanset, or null when the
// format ends first. A ']' right after '[' or "[^" is a member, not the end.
template <typename CharT>
const CharT *ScansetEnd(const CharT *p)
{
    if (Code(*p) == '^') {
        ++p;
    }
    if (Code(*p) == ']') {
        ++p;
    }
    while (*p != 0 && Code(*p) != ']') {
        ++p;
    }
    return *p == 0 ? nullptr : p;
}

}  // namespace
}  // namespace fenlock

#endif  // FENLOCK_INPUT_CONVERSION_H
