// A destination window inside a larger arena whose guard bytes on both sides must stay
// untouched: a write one byte outside the window is a failure.
#ifndef FENLOCK_TESTS_GUARDED_BUFFER_H
#define FENLOCK_TESTS_GUARDED_BUFFER_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

constexpr unsigned char kGuardByte = 0xA5;

template <typename Ch = char>
class Guarded {
public:
    static constexpr size_t kGuard = 16;
    static constexpr size_t kCapacity = 128;

    // A window of size characters starting `offset` bytes into an 8-aligned area, filled
    // with the character fill.
    explicit Guarded(size_t size, Ch fill = Ch('#'), size_t offset = 0) : size_(size)
    {
        std::memset(arena_, kGuardByte, sizeof(arena_));
        window_ = reinterpret_cast<Ch *>(arena_ + kGuard + offset);
        end_ = reinterpret_cast<unsigned char *>(window_ + size);
        for (size_t i = 0; i < size; ++i) {
            window_[i] = fill;
        }
    }

    Ch *get() { return window_; }
    size_t size() const { return size_; }

    void Set(const std::basic_string<Ch> &text)
    {
        std::memcpy(window_, text.c_str(), (text.size() + 1) * sizeof(Ch));
    }

    std::basic_string<Ch> Text() const { return std::basic_string<Ch>(window_); }

    std::basic_string<unsigned char> Bytes() const
    {
        return std::basic_string<unsigned char>(reinterpret_cast<const unsigned char *>(window_),
                                                size_ * sizeof(Ch));
    }

    // True when every byte outside the window still holds the guard value.
    bool GuardsIntact() const
    {
        auto *begin = reinterpret_cast<const unsigned char *>(window_);
        for (const unsigned char *p = arena_; p < begin; ++p) {
            if (*p != kGuardByte) return false;
        }
        for (const unsigned char *p = end_; p < arena_ + sizeof(arena_); ++p) {
            if (*p != kGuardByte) return false;
        }
        return true;
    }

private:
    alignas(16) unsigned char arena_[kCapacity * sizeof(Ch) + 2 * kGuard + 16];
    Ch *window_;
    unsigned char *end_;
    size_t size_;
};

#endif  // FENLOCK_TESTS_GUARDED_BUFFER_H
