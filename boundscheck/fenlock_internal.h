// Helpers shared by the Fenlock sources. Everything here has internal linkage (anonymous
// namespace, inline), so the library defines no global symbol but the public C names.
#ifndef FENLOCK_INTERNAL_H
#define FENLOCK_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "fenlock.h"

namespace fenlock {
namespace {

constexpr size_t kMaxSize = FENLOCK_MAX_SIZE;
constexpr size_t kMaxWideSize = FENLOCK_MAX_WIDE_SIZE;

// Addresses are compared as integers: comparing pointers into unrelated objects is undefined.
inline uintptr_t Addr(const void *p)
{
    return reinterpret_cast<uintptr_t>(p);
}

inline bool Aligned8(const void *p)
{
    return (Addr(p) & 7u) == 0;
}

// The system fill routine, reached through a volatile pointer so that the compiler cannot
// prove what it does and drop a fill of memory that is released right afterwards.
inline void SecureFill(void *dest, int c, size_t count)
{
    void *(*volatile fill)(void *, int, size_t) = std::memset;
    fill(dest, c, count);
}

// Small copies and fills without a call to the system routines. A "block" move copies
// exactly N bytes at once (the compiler emits 8-, 4-, 2- and 1-byte moves); a "byte" move
// is an unrolled sequence of single-byte stores. Tables are indexed by the byte count.
using BlockFn = void (*)(void *, const void *);
using ByteFillFn = void (*)(unsigned char *, unsigned char);

template <size_t N>
inline void BlockMove(void *dest, const void *src)
{
    std::memcpy(dest, src, N);
}

template <size_t... I>
inline void ByteCopyUnrolled(void *dest, const void *src, std::index_sequence<I...>)
{
    auto *d = static_cast<unsigned char *>(dest);
    const auto *s = static_cast<const unsigned char *>(src);
    (void)d;
    (void)s;
    ((d[I] = s[I]), ...);
}

template <size_t N>
inline void ByteCopy(void *dest, const void *src)
{
    ByteCopyUnrolled(dest, src, std::make_index_sequence<N>());
}

template <size_t... I>
inline void ByteFillUnrolled(unsigned char *dest, unsigned char c, std::index_sequence<I...>)
{
    auto *d = reinterpret_cast<volatile unsigned char *>(dest);
    (void)c;
    ((d[I] = c), ...);
}

template <size_t N>
inline void ByteFill(unsigned char *dest, unsigned char c)
{
    ByteFillUnrolled(dest, c, std::make_index_sequence<N>());
}

template <typename Seq>
struct SmallMoves;

template <size_t... I>
struct SmallMoves<std::index_sequence<I...>> {
    static constexpr BlockFn kBlock[] = {&BlockMove<I>...};
    static constexpr BlockFn kBytes[] = {&ByteCopy<I>...};
    static constexpr ByteFillFn kFill[] = {&ByteFill<I>...};
};

// Index 0..64.
using Small = SmallMoves<std::make_index_sequence<65>>;

// Copies count (1..64) bytes between non-overlapping areas without the system routine.
inline void SmallCopy(void *dest, const void *src, size_t count)
{
    if (Aligned8(dest) && Aligned8(src)) {
        Small::kBlock[count](dest, src);
    } else {
        Small::kBytes[count](dest, src);
    }
}

// Bounded lengths for both character types.
inline size_t BoundedLength(const char *s, size_t max)
{
    return strnlen(s, max);
}

inline size_t BoundedLength(const wchar_t *s, size_t max)
{
    return wcsnlen(s, max);
}

}  // namespace
}  // namespace fenlock

#endif  // FENLOCK_INTERNAL_H
