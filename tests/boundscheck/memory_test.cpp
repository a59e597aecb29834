// Memory functions: result codes, resets and limits, checked through guard bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fenlock.h"
#include "guarded_buffer.h"

namespace {

using Bytes = std::basic_string<unsigned char>;
using CopyFn = int (*)(void *, size_t, const void *, size_t);
using FillFn = int (*)(void *, size_t, int, size_t);

// A destMax the library rejects as above its limit, while 0x7FFFFFFF is still accepted, as
// kCopyCases shows; the limit therefore lies between the two.
constexpr size_t kOver = 0x80000000u;

// Builds the expected contents of a zeroed or filled window, e.g. Repeat(0, 10) for a ten-byte
// reset.
Bytes Repeat(unsigned char c, size_t n)
{
    return Bytes(n, c);
}

// Where the source of a copy lies.
enum class Src { Separate, Null, Dest, Offset };
// What the destination window holds afterwards.
enum class After { Untouched, Copied, Zeroed };

// One memcpy-style call and its expected outcome; RunCopyCase sets up the source from src and
// offset, then uses after to pick which bytes must match.
struct CopyCase {
    const char *what;
    size_t destMax;  // as passed; the window itself is min(destMax, 24) bytes
    size_t count;
    Src src;
    long offset;  // source = dest + offset when src is Offset
    // The return code the plain function must give; RunCopyCase takes its expected code
    // separately, so one row can be reused for the Tc variant with a different code.
    int code;
    After after;
};

// Shared by the plain function and both dispatched variants. An offset of -8 with count 8 puts the
// source's last byte just before dest, so the copy succeeds; -7 shares one byte and gives 182. The
// "too long beats overlap" row has count 11 above destMax 10 and an overlapping source, and it
// expects the length code 162, so the length test comes before the overlap test.
const CopyCase kCopyCases[] = {
    {"plain copy", 16, 10, Src::Separate, 0, 0, After::Copied},
    {"fills exactly", 16, 16, Src::Separate, 0, 0, After::Copied},
    {"count 0 writes nothing", 16, 0, Src::Separate, 0, 0, After::Untouched},
    {"dest equal to src", 16, 8, Src::Dest, 0, 0, After::Untouched},
    {"null src resets", 16, 4, Src::Null, 0, 150, After::Zeroed},
    {"count above destMax resets", 10, 11, Src::Separate, 0, 162, After::Zeroed},
    {"too long beats overlap", 10, 11, Src::Offset, 2, 162, After::Zeroed},
    {"source ends where dest starts", 16, 8, Src::Offset, -8, 0, After::Copied},
    {"dest ends where source starts", 16, 8, Src::Offset, 8, 0, After::Copied},
    {"one byte overlap before", 16, 8, Src::Offset, -7, 182, After::Zeroed},
    {"one byte overlap after", 16, 8, Src::Offset, 7, 182, After::Zeroed},
    {"destMax 0 and count 0", 0, 0, Src::Separate, 0, 34, After::Untouched},
    {"destMax above the limit", kOver, 4, Src::Separate, 0, 34, After::Untouched},
    {"largest destMax is in range", 0x7FFFFFFF, 4, Src::Separate, 0, 0, After::Copied},
};

// expectedCode is separate from c.code so the Tc run of the over-limit row can expect 0.
void RunCopyCase(CopyFn fn, const CopyCase &c, int expectedCode)
{
    SCOPED_TRACE(c.what);
    Guarded<unsigned char> buf(24, '#', 32);
    unsigned char source[32];
    // Letters cycling a to z differ from the '#' fill, so a copied byte can never pass for an
    // untouched one.
    for (size_t i = 0; i < sizeof(source); ++i) source[i] = static_cast<unsigned char>('a' + i % 26);

    unsigned char *dest = buf.get();
    const unsigned char *src = nullptr;
    switch (c.src) {
    case Src::Separate: src = source; break;
    case Src::Null: src = nullptr; break;
    case Src::Dest: src = dest; break;
    case Src::Offset: src = dest + c.offset; break;
    }
    // Snapshot taken before the call, because an Offset source lies in the same buffer and the
    // call may rewrite it.
    Bytes before = buf.Bytes();
    Bytes expectedCopy;
    // The expected copy is also taken before the call, since an overlapping copy could overwrite
    // the source bytes; a null source has nothing to copy.
    if (src != nullptr) expectedCopy.assign(src, c.count);

    EXPECT_EQ(fn(dest, c.destMax, src, c.count), expectedCode);

    Bytes after = buf.Bytes();
    // Only destMax bytes may be zeroed. With destMax 10 the window is 10 and bytes 10 to 23 must
    // keep their '#'. The over-limit rows would give 24, but they expect Untouched.
    size_t window = c.destMax < 24 ? c.destMax : 24;
    switch (c.after) {
    case After::Untouched: EXPECT_EQ(after, before); break;
    case After::Copied:
        // The first count bytes must equal the source. For count 10 in destMax 16, bytes 10 to 23
        // stay as they were.
        EXPECT_EQ(after.substr(0, c.count), expectedCopy);
        EXPECT_EQ(after.substr(c.count), before.substr(c.count));
        break;
    case After::Zeroed:
        // A reset clears the whole window, not just count bytes: count 11 with destMax 10 zeroes
        // bytes 0 to 9 only.
        EXPECT_EQ(after.substr(0, window), Repeat(0, window));
        EXPECT_EQ(after.substr(window), before.substr(window));
        break;
    }
    EXPECT_TRUE(buf.GuardsIntact());
}

TEST(MemcpyS, CodesAndResets)
{
    // The plain function must give each row's own code and effect.
    for (const CopyCase &c : kCopyCases) RunCopyCase(memcpy_s, c, c.code);
}

TEST(MemcpyS, DispatchedVariantsGiveTheSameResults)
{
    for (const CopyCase &c : kCopyCases) {
        // The Asm variant must match the table row for row, including the over-limit rows.
        RunCopyCase(memcpy_sOptAsm, c, c.code);
        // The Tc form skips the limit on its fast path: a large destMax still copies.
        if (c.destMax == kOver) {
            CopyCase copied = c;
            copied.after = After::Copied;
            RunCopyCase(memcpy_sOptTc, copied, 0);
        } else {
            RunCopyCase(memcpy_sOptTc, c, c.code);
        }
    }
}

// Even Tc gives 34 for a null dest when destMax is above the limit. With a destMax in range, a
// null dest gives 22 from both the plain and the Asm function.
TEST(MemcpyS, LargeDestMaxWithNullDestFailsAlsoForTc)
{
    unsigned char src[4] = {1, 2, 3, 4};
    EXPECT_EQ(memcpy_sOptTc(nullptr, kOver, src, 4), 34);
    EXPECT_EQ(memset_sOptTc(nullptr, kOver, 0, 4), 34);
    EXPECT_EQ(memcpy_s(nullptr, 16, src, 4), 22);
    EXPECT_EQ(memcpy_sOptAsm(nullptr, 16, src, 4), 22);
}

TEST(MemmoveS, OverlappingAreasMoveBothWays)
{
    // Each offset overlaps the 8-byte dest placed at byte 8 of the 24: -5 reads bytes 3 to 10 and
    // 5 reads bytes 13 to 20. Both directions of move are covered, and all reads stay inside the
    // buffer.
    for (long offset : {-5L, -1L, 1L, 5L}) {
        SCOPED_TRACE(offset);
        Guarded<unsigned char> buf(24, '#', 32);
        for (size_t i = 0; i < 24; ++i) buf.get()[i] = static_cast<unsigned char>('A' + i);
        unsigned char *dest = buf.get() + 8;
        // The expected bytes are taken before the move, which overwrites part of its own source.
        Bytes expected(dest + offset, 8);
        EXPECT_EQ(memmove_s(dest, 16, dest + offset, 8), 0);
        EXPECT_EQ(Bytes(dest, 8), expected);
        EXPECT_TRUE(buf.GuardsIntact());
    }
}

TEST(MemmoveS, CodesAndResets)
{
    // destSet and srcSet turn the pointers into null; window sizes below follow destMax, up to the
    // 16-byte buffer.
    struct Case {
        const char *what;
        bool destSet, srcSet;
        size_t destMax, count;
        int code;
        After after;
    } cases[] = {
        {"count 0", true, true, 16, 0, 0, After::Untouched},
        {"count above destMax", true, true, 10, 11, 162, After::Zeroed},
        {"null dest", false, true, 16, 4, 22, After::Untouched},
        {"null src", true, false, 16, 4, 150, After::Zeroed},
        {"destMax 0", true, true, 0, 0, 34, After::Untouched},
        {"destMax above the limit", true, true, kOver, 4, 34, After::Untouched},
        {"copy", true, true, 16, 16, 0, After::Copied},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Guarded<unsigned char> buf(16);
        const unsigned char src[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                       '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
        Bytes before = buf.Bytes();
        EXPECT_EQ(memmove_s(c.destSet ? buf.get() : nullptr, c.destMax, c.srcSet ? src : nullptr, c.count),
                  c.code);
        // With destMax 10 only bytes 0 to 9 are compared with zero; the Zeroed branch leaves the
        // bytes after the window unchecked.
        size_t window = c.destMax < 16 ? c.destMax : 16;
        if (c.after == After::Untouched) {
            EXPECT_EQ(buf.Bytes(), before);
        } else if (c.after == After::Zeroed) {
            EXPECT_EQ(buf.Bytes().substr(0, window), Repeat(0, window));
        } else {
            // Only the copy row uses Copied, and it copies all 16 bytes, so the whole buffer must
            // equal src.
            EXPECT_EQ(buf.Bytes(), Bytes(src, 16));
        }
        EXPECT_TRUE(buf.GuardsIntact());
    }
}

// filled is how many leading bytes must hold c after the call; every byte after them must be
// unchanged.
struct FillCase {
    const char *what;
    bool destSet;
    size_t destMax, count;
    int c;
    int code;
    size_t filled;  // bytes of the window set to c
};

// A count above destMax still fills all destMax bytes yet returns 162. destMax 0 with count 0 is
// accepted with a valid dest but gives 34 with a null dest. 0x1FF stores its low byte 0xFF.
const FillCase kFillCases[] = {
    {"fill part", true, 16, 10, 0x41, 0, 10},
    {"fill whole", true, 16, 16, 0, 0, 16},
    {"count above destMax fills all with c", true, 8, 9, 0x41, 162, 8},
    {"destMax 0 count 0", true, 0, 0, 0, 0, 0},
    {"destMax 0 count 1", true, 0, 1, 0, 34, 0},
    {"null dest with sizes 0", false, 0, 0, 0, 34, 0},
    {"null dest", false, 16, 4, 0, 22, 0},
    {"destMax above the limit", true, kOver, 4, 0x41, 34, 0},
    {"int converted to a byte", true, 16, 3, 0x1FF, 0, 3},
};

void RunFillCase(FillFn fn, const FillCase &c, int code, size_t filled)
{
    SCOPED_TRACE(c.what);
    Guarded<unsigned char> buf(16);
    Bytes before = buf.Bytes();
    EXPECT_EQ(fn(c.destSet ? buf.get() : nullptr, c.destMax, c.c, c.count), code);
    // static_cast keeps the low byte of c, so 0x1FF is expected as 0xFF, which matches the
    // conversion the fill itself makes.
    Bytes expected = Repeat(static_cast<unsigned char>(c.c), filled) + before.substr(filled);
    EXPECT_EQ(buf.Bytes(), expected);
    EXPECT_TRUE(buf.GuardsIntact());
}

TEST(MemsetS, CodesAndFills)
{
    for (const FillCase &c : kFillCases) {
        RunFillCase(memset_s, c, c.code, c.filled);
        RunFillCase(memset_sOptAsm, c, c.code, c.filled);
        // Tc fills count bytes and returns 0 for the over-limit destMax: 4 bytes of 0x41 here.
        if (c.destMax == kOver) {
            RunFillCase(memset_sOptTc, c, 0, c.count);
        } else {
            RunFillCase(memset_sOptTc, c, c.code, c.filled);
        }
    }
}

// The dispatched variants write small sizes their own way; over sizes, alignments and fill
// values they must leave exactly what the plain functions leave.
TEST(OptVariants, MatchPlainFunctionsOverSizesAndAlignments)
{
    // destMax 80 always exceeds count (at most 70), so every call succeeds. The 96-byte arrays
    // hold align plus 80, and the untouched bytes around each write are compared too.
    for (size_t count = 0; count <= 70; ++count) {
        for (size_t align = 0; align < 8; ++align) {
            for (int c : {0, 255, 0x5A}) {
                alignas(16) unsigned char plain[96], asmv[96], tc[96];
                std::memset(plain, 0x11, sizeof(plain));
                std::memset(asmv, 0x11, sizeof(asmv));
                std::memset(tc, 0x11, sizeof(tc));
                // Asm is held to whatever code plain gives, while Tc must report 0.
                ASSERT_EQ(memset_sOptAsm(asmv + align, 80, c, count), memset_s(plain + align, 80, c, count));
                ASSERT_EQ(memset_sOptTc(tc + align, 80, c, count), 0);
                // All 96 bytes are compared, so a stray write before align or past count fails as
                // well.
                ASSERT_EQ(Bytes(asmv, 96), Bytes(plain, 96)) << count << " " << align << " " << c;
                ASSERT_EQ(Bytes(tc, 96), Bytes(plain, 96)) << count << " " << align << " " << c;
            }
            // Source offsets 0 and 3 make the source and dest alignments differ for most align
            // values.
            for (size_t srcAlign : {size_t(0), size_t(3)}) {
                alignas(16) unsigned char src[96], plain[96], asmv[96], tc[96];
                // i * 7 + 1 gives distinct bytes across each run of 96, so a shifted or repeated
                // copy shows up as a mismatch.
                for (size_t i = 0; i < sizeof(src); ++i) src[i] = static_cast<unsigned char>(i * 7 + 1);
                std::memset(plain, 0x22, sizeof(plain));
                std::memset(asmv, 0x22, sizeof(asmv));
                std::memset(tc, 0x22, sizeof(tc));
                int expected = memcpy_s(plain + align, 80, src + srcAlign, count);
                ASSERT_EQ(memcpy_sOptAsm(asmv + align, 80, src + srcAlign, count), expected);
                ASSERT_EQ(memcpy_sOptTc(tc + align, 80, src + srcAlign, count), expected);
                ASSERT_EQ(Bytes(asmv, 96), Bytes(plain, 96)) << count << " " << align;
                ASSERT_EQ(Bytes(tc, 96), Bytes(plain, 96)) << count << " " << align;
            }
        }
    }
}

// Sizes and counts here are in wide characters. The expectations take wchar_t as four bytes, so
// four characters are 16 bytes.
TEST(WmemS, WideSizesAndCodes)
{
    const wchar_t src[8] = {L'a', L'b', L'c', L'd', L'e', L'f', L'g', L'h'};
    {
        Guarded<wchar_t> buf(4, L'#');
        // A null dest with count 5 above destMax 4 gives 34 here, not the 22 that memcpy_s gives
        // for a null dest.
        EXPECT_EQ(wmemcpy_s(nullptr, 4, src, 5), 34);
        // A count one above destMax zeroes all four characters, which is 16 bytes.
        EXPECT_EQ(wmemcpy_s(buf.get(), 4, src, 5), 162);
        EXPECT_EQ(buf.Bytes(), Repeat(0, 16));
        EXPECT_TRUE(buf.GuardsIntact());
    }
    {
        Guarded<wchar_t> buf(4, L'#');
        // 0x20000000 characters are above the wide limit, and so is destMax 0; each of these calls
        // leaves the buffer as it was.
        EXPECT_EQ(wmemcpy_s(buf.get(), 0x20000000, src, 2), 34);
        EXPECT_EQ(wmemmove_s(buf.get(), 0x20000000, src, 2), 34);
        EXPECT_EQ(wmemcpy_s(buf.get(), 0, src, 0), 34);
        EXPECT_EQ(std::wstring(buf.get(), 4), L"####");
        EXPECT_EQ(wmemcpy_s(buf.get(), 4, src, 4), 0);
        EXPECT_EQ(std::wstring(buf.get(), 4), L"abcd");
        EXPECT_EQ(wmemcpy_s(buf.get(), 4, nullptr, 2), 150);
        EXPECT_EQ(buf.Bytes(), Repeat(0, 16));
        EXPECT_TRUE(buf.GuardsIntact());
    }
    {
        Guarded<wchar_t> buf(8, L'#');
        for (int i = 0; i < 8; ++i) buf.get()[i] = src[i];
        // Moving six characters one place right turns "abcdefgh" into "a", then "abcdef", then
        // "h".
        EXPECT_EQ(wmemmove_s(buf.get() + 1, 7, buf.get(), 6), 0);
        EXPECT_EQ(std::wstring(buf.get(), 8), L"aabcdefh");
        // The same overlap is refused by wmemcpy_s with 182.
        EXPECT_EQ(wmemcpy_s(buf.get() + 1, 7, buf.get(), 6), 182);
        EXPECT_EQ(wmemmove_s(nullptr, 4, src, 5), 34);
        EXPECT_TRUE(buf.GuardsIntact());
    }
}

}  // namespace
