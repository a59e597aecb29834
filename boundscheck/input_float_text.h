// The text of a floating-point conversion, collected before it is converted: 350 characters in
// the engine's frame, growing on the heap to 2 x size + 1 when full. Every buffer that held
// text is wiped before it is given up.
#ifndef FENLOCK_INPUT_FLOAT_TEXT_H
#define FENLOCK_INPUT_FLOAT_TEXT_H

#include <cstddef>
#include <cstdlib>

#include "fenlock.h"

namespace fenlock {
namespace {

class FloatText {
public:
    static constexpr size_t kInlineSize = 350;
    // Growth to this many bytes or more fails.
    static constexpr size_t kGrowthLimit = 214748360;

    FloatText() = default;
    // Wipes the text and gives back a heap buffer; the owner calls it after each conversion.
    void Clear()
    {
        Wipe(inline_, kInlineSize);
        if (text_ != inline_) {
            Wipe(text_, size_);
            std::free(text_);
        }
        text_ = inline_;
        size_ = kInlineSize;
        length_ = 0;
    }
    FloatText(const FloatText &) = delete;
    FloatText &operator=(const FloatText &) = delete;

    // Appends one character; false when the buffer cannot grow. The text stays terminated.
    bool Add(char c)
    {
        if (length_ + 1 >= size_ && !Grow()) {
            return false;
        }
        text_[length_++] = c;
        text_[length_] = '\0';
        return true;
    }

    const char *Text() const { return text_; }

private:
    static void Wipe(char *p, size_t n) { (void)memset_s(p, n, 0, n); }

    bool Grow()
    {
        size_t bigger = 2 * size_ + 1;
        if (bigger >= kGrowthLimit) {
            return false;
        }
        char *grown = static_cast<char *>(std::malloc(bigger));
        if (grown == nullptr) {
            return false;
        }
        if (memcpy_s(grown, bigger, text_, length_ + 1) != FENLOCK_OK) {
            std::free(grown);
            return false;
        }
        Wipe(text_, size_);
        if (text_ != inline_) {
            std::free(text_);
        }
        text_ = grown;
        size_ = bigger;
        return true;
    }

    char inline_[kInlineSize] = {};
    char *text_ = inline_;
    size_t size_ = kInlineSize;
    size_t length_ = 0;
};

}  // namespace
}  // namespace fenlock

#endif  // FENLOCK_INPUT_FLOAT_TEXT_H
