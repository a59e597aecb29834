// The character set of a %[ conversion: one bit per character, 256 for the narrow engine (in
// the engine's frame) and 65536 for the wide one (8 KiB taken from the heap at the first
// scanset of a call and freed at its end). Wide characters from 0x10000 up are never members.
#ifndef FENLOCK_INPUT_SCANSET_H
#define FENLOCK_INPUT_SCANSET_H

#include <cstdlib>
#include <cstring>

#include "input_conversion.h"
#include "input_reader.h"

namespace fenlock {
namespace {

template <typename CharT>
class Scanset {
public:
    static constexpr unsigned kBits = sizeof(CharT) == 1 ? 256u : 65536u;

    Scanset() = default;
    // Gives back the heap table; called once by the owner at the end of the call.
    void Release()
    {
        if (bits_ != inline_) {
            std::free(bits_);
        }
        bits_ = nullptr;
    }
    Scanset(const Scanset &) = delete;
    Scanset &operator=(const Scanset &) = delete;

    // Builds the set from the format just after '['. Result: the closing ']', or null when the
    // format ends first or the table cannot be had.
    const CharT *Parse(const CharT *p)
    {
        if (!Prepare()) {
            return nullptr;
        }
        invert_ = false;
        if (Code(*p) == '^') {
            invert_ = true;
            ++p;
        }
        bool havePrev = false;
        bool prevMayStartRange = false;
        unsigned prev = 0;
        if (Code(*p) == ']') {
            Add(']');
            prev = ']';
            havePrev = prevMayStartRange = true;
            ++p;
        }
        while (Code(*p) != ']') {
            if (*p == 0) {
                return nullptr;
            }
            unsigned c = Key(*p);
            if (c == '-' && havePrev && prevMayStartRange && p[1] != 0 && Code(p[1]) != ']') {
                unsigned next = Key(p[1]);
                if (next >= prev) {
                    for (unsigned k = prev; k <= next; ++k) {
                        Add(k);
                    }
                } else {
                    Add('-');
                    Add(next);
                }
                prevMayStartRange = false;
                p += 2;
                continue;
            }
            Add(c);
            prev = c;
            havePrev = prevMayStartRange = true;
            ++p;
        }
        return p;
    }

    bool Accepts(InChar ch) const
    {
        bool member = ch >= 0 && ch < static_cast<InChar>(kBits) &&
                      (bits_[ch >> 3] & (1u << (ch & 7))) != 0;
        return member != invert_;
    }

private:
    static unsigned Key(CharT c) { return Code(c) & (kBits - 1); }

    bool Prepare()
    {
        if (bits_ == nullptr) {
            bits_ = sizeof(CharT) == 1 ? inline_ : static_cast<unsigned char *>(std::malloc(kBits / 8));
            if (bits_ == nullptr) {
                return false;
            }
        }
        (void)memset_s(bits_, kBits / 8, 0, kBits / 8);
        return true;
    }

    void Add(unsigned k) { bits_[k >> 3] |= static_cast<unsigned char>(1u << (k & 7)); }

    unsigned char inline_[sizeof(CharT) == 1 ? 32 : 1] = {};
    unsigned char *bits_ = nullptr;
    bool invert_ = false;
};

}  // namespace
}  // namespace fenlock

#endif  // FENLOCK_INPUT_SCANSET_H
