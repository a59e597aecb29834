// Library utilities: locks, log line, memory, sorted array, date-times, state record, byte order.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "nerit_util.h"
#include "test_host.h"

using namespace testhost;

namespace {
// The casts narrow each value without checks, so a year of 0 or a month of 13 reaches the library
// as given, which is how the validity table feeds it bad dates; the weekday defaults to 1.
NeritDateTime D(int y, int m, int d, int h = 0, int mi = 0, int s = 0, int wd = 1) {
    return NeritDateTime{(uint16_t)y, (uint8_t)m, (uint8_t)d, (uint8_t)h, (uint8_t)mi, (uint8_t)s, (uint8_t)wd};
}
// Every field is formatted, the weekday as "wN" included, so comparing two strings also compares
// weekdays and a failing expectation prints a readable value; no field exceeds five digits, so 64
// bytes always holds the output.
std::string Str(const NeritDateTime &d) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%04u-%02u-%02u %02u:%02u:%02u w%u", d.year, d.month, d.day, d.hour, d.minute, d.second,
             d.weekday);
    return buf;
}
}  // namespace

// A start makes three thread locks and one process lock, and a second start makes nothing; a
// finalise destroys only the process lock. An id outside the locks is ignored, so two thread takes
// are counted, not three.
TEST(KeylibUtil, LocksAreMadeAndReleasedTogether) {
    Install();
    EXPECT_EQ(GetLockStatus(), 0u);
    ASSERT_EQ(NeritInitializeLock(), 0u);
    EXPECT_EQ(GetLockStatus(), 1u);
    EXPECT_EQ(H().threadLockCreates, 3);
    EXPECT_EQ(H().procLockCreates, 1);
    EXPECT_EQ(NeritInitializeLock(), 0u);  // already there: nothing new
    EXPECT_EQ(H().threadLockCreates, 3);
    NeritThreadLockById(0);
    NeritThreadLockById(1);
    NeritThreadUnlockById(0);
    NeritThreadUnlockById(1);
    NeritProcLockById(0);
    NeritProcUnlockById(0);
    NeritThreadLockById(7);  // not a lock: ignored
    EXPECT_EQ(H().threadLocks, 2);
    EXPECT_EQ(H().procLocks, 1);
    NeritFinalizeLock();
    EXPECT_EQ(GetLockStatus(), 0u);
    // a thread of an earlier call may still wait on a thread lock: they stay for the next start
    EXPECT_EQ(H().threadLockDestroys, 0);
    EXPECT_EQ(H().procLockDestroys, 1);
    // After a finalise, the restart creates only the process lock again: thread creates stay at 3
    // while process creates reach 2.
    ASSERT_EQ(NeritInitializeLock(), 0u);
    EXPECT_EQ(H().threadLockCreates, 3);
    EXPECT_EQ(H().procLockCreates, 2);
    NeritThreadLockById(0);
    NeritThreadUnlockById(0);
    NeritFinalizeLock();
}

// With the second thread-lock creation failing, the start returns 1, destroys the one lock made
// before it and never tries the process lock, so the status stays 0.
TEST(KeylibUtil, FailedLockCreationLeavesNoLockBehind) {
    Install();
    H().failThreadLockCreateCall = 2;
    EXPECT_EQ(NeritInitializeLock(), 1u);
    EXPECT_EQ(GetLockStatus(), 0u);
    EXPECT_EQ(H().threadLockCreates, 2);
    EXPECT_EQ(H().threadLockDestroys, 1);  // the first one
    EXPECT_EQ(H().procLockCreates, 0);
}

// A line is stamped with "(UTC) " and the clock, a 26-character prefix that counts against the
// limit of 509 characters; trailing CR and LF are removed and the file name is cut.
TEST(KeylibUtil, LogLineStampTrimAndLimit) {
    Install();
    // The path holds a backslash followed by a slash, and the result keeps "sub/file.c", so only a
    // backslash cuts it; "\r\n" is trimmed from the text.
    NeritLog("dir\\sub/file.c", 12, 2, "value %d\r\n", 5);
    ASSERT_EQ(H().logs.size(), 1u);
    const LogLine &l = H().logs[0];
    EXPECT_EQ(l.level, 2);
    EXPECT_EQ(l.module, "NERIT_VESK");
    EXPECT_EQ(l.file, "sub/file.c");  // cut after the last backslash when there is one
    EXPECT_EQ(l.line, 12);
    EXPECT_EQ(l.text, "(UTC) 2026-03-14 10:20:30 value 5");

    // Here the backslash is the last separator, so only "c.c" remains; a lone "\r" is trimmed as
    // well.
    NeritLog("a/b\\c.c", 1, 0, "x\r");
    EXPECT_EQ(H().logs.back().file, "c.c");
    EXPECT_EQ(H().logs.back().text, "(UTC) 2026-03-14 10:20:30 x");

    const size_t stamp = strlen("(UTC) 2026-03-14 10:20:30 ");
    H().logs.clear();
    // 26 stamp characters plus 483 letters make exactly 509, the longest line that is kept.
    std::string fits(509 - stamp, 'a');
    NeritLog("", 1, 0, "%s", fits.c_str());
    ASSERT_EQ(H().logs.size(), 1u);
    EXPECT_EQ(H().logs[0].text.size(), 509u);
    // 26 plus 484 makes 510; the count stays at 1, so the line is dropped, not cut to fit.
    std::string tooLong(510 - stamp, 'a');
    NeritLog("", 1, 0, "%s", tooLong.c_str());
    EXPECT_EQ(H().logs.size(), 1u);  // dropped whole

    // With the clock failing nothing is captured: no line is written without its stamp.
    H().clockFails = true;
    NeritLog("", 1, 0, "unstamped");
    EXPECT_EQ(H().logs.size(), 1u);
}

// A request for 0 bytes answers null and other allocations come back zeroed; cloning a null
// buffer, a zero length, a null string or an empty string answers null too.
TEST(KeylibUtil, MemoryIsZeroedAndCloned) {
    Install();
    EXPECT_EQ(NMALLOC(0), nullptr);
    uint8_t *p = static_cast<uint8_t *>(NMALLOC(64));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0);
    NCLEARFREE(p, 64);
    EXPECT_EQ(NeritBuffClone(nullptr, 3), nullptr);
    EXPECT_EQ(NeritBuffClone("abc", 0), nullptr);
    char *c = static_cast<char *>(NeritBuffClone("abc", 3));
    EXPECT_EQ(std::string(c, 3), "abc");
    NFREE(c);
    EXPECT_EQ(NeritStringClone(""), nullptr);
    EXPECT_EQ(NeritStringClone(nullptr), nullptr);
    char *s = NeritStringClone("name");
    EXPECT_STREQ(s, "name");
    NCLEARFREE(s, 6);
}

namespace {
// The key orders elements; the tag tells equal keys apart, so the order of insertion among them
// can be seen.
struct Elem {
    int key;
    int tag;
};
// The array hands the comparer pointers to its slots, each slot holding a pointer to an element,
// so both arguments are dereferenced twice; the result is -1, 0 or 1.
int CompareElem(const void *a, const void *b) {
    int x = (*static_cast<const Elem *const *>(a))->key, y = (*static_cast<const Elem *const *>(b))->key;
    return x < y ? -1 : (x > y ? 1 : 0);
}
// g_removed counts remover calls across the whole test and g_removedSize keeps the last size
// passed, so both single removals and the finalise can be checked.
int g_removed = 0;
int32_t g_removedSize = 0;
// Records the call, then hands the element on to the library's standard remover.
void RemoveElem(void *e, int32_t size) {
    ++g_removed;
    g_removedSize = size;
    NeritArrStdRemoveElement(e, size);
}
// Uses the library allocator, so the remover and NFREE act on memory of the same allocator.
Elem *New(int key, int tag) {
    Elem *e = static_cast<Elem *>(NMALLOC(sizeof(Elem)));
    e->key = key;
    e->tag = tag;
    return e;
}
}  // namespace

// Each ordered add returns the index it used: 5 goes to 0, 3 goes before it to 0, the second 5
// goes after the first to 2, the third to 3, and 4 goes between 3 and the fives to 1.
TEST(KeylibUtil, SortedArrayKeepsStableOrder) {
    Install();
    NeritArr *arr = NeritArrInitialize(0, sizeof(Elem), 0, CompareElem, RemoveElem);
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(NeritArrAddOrderly(arr, New(5, 0)), 0);
    EXPECT_EQ(NeritArrAddOrderly(arr, New(3, 0)), 0);
    EXPECT_EQ(NeritArrAddOrderly(arr, New(5, 1)), 2);
    EXPECT_EQ(NeritArrAddOrderly(arr, New(5, 2)), 3);  // equal to two: goes after both
    EXPECT_EQ(NeritArrAddOrderly(arr, New(4, 0)), 1);
    int expect[][2] = {{3, 0}, {4, 0}, {5, 0}, {5, 1}, {5, 2}};
    for (int i = 0; i < 5; ++i) {
        Elem *e = static_cast<Elem *>(NeritArrGetAt(arr, i));
        EXPECT_EQ(e->key, expect[i][0]);
        EXPECT_EQ(e->tag, expect[i][1]);
    }
    EXPECT_EQ(NeritArrGetAt(arr, -1), nullptr);
    EXPECT_EQ(NeritArrGetAt(arr, 5), nullptr);
    // Forty more keys, from 100 down to 61, take the count from 5 to 45, past capacities of 16 and
    // 32, and the whole array must stay sorted.
    for (int k = 100; k > 60; --k) ASSERT_GE(NeritArrAddOrderly(arr, New(k, 0)), 0);  // grows past 16 and 32
    EXPECT_EQ(NeritArrGetCount(arr), 45);
    EXPECT_GE(arr->capacity, 45);
    EXPECT_EQ(arr->step, 16);  // a step of 0 became 16
    for (int i = 1; i < NeritArrGetCount(arr); ++i)
        EXPECT_LE(static_cast<Elem *>(NeritArrGetAt(arr, i - 1))->key, static_cast<Elem *>(NeritArrGetAt(arr, i))->key);
    // 77 lies within 61 to 100 and is found both as an element and as an index; 50 is absent,
    // giving null and -1.
    Elem key{77, 0};
    EXPECT_EQ(static_cast<Elem *>(NeritArrBinarySearch(arr, &key))->key, 77);
    int32_t at = NeritArrBinarySearchAt(arr, &key);
    EXPECT_EQ(static_cast<Elem *>(NeritArrGetAt(arr, at))->key, 77);
    key.key = 50;
    EXPECT_EQ(NeritArrBinarySearch(arr, &key), nullptr);
    EXPECT_EQ(NeritArrBinarySearchAt(arr, &key), -1);
    // Index 0 holds key 3; its removal goes through the remover with the element size, and key 4
    // moves to the front.
    NeritArrRemoveAt(arr, 0);
    EXPECT_EQ(g_removed, 1);
    EXPECT_EQ(g_removedSize, (int32_t)sizeof(Elem));
    EXPECT_EQ(static_cast<Elem *>(NeritArrGetAt(arr, 0))->key, 4);
    NeritArrRemoveAt(arr, 99);  // ignored
    EXPECT_EQ(NeritArrGetCount(arr), 44);
    Elem *outside = New(0, 0);
    // 45 is past the last index, 43, of 44 entries; the insert returns 0, and the test frees the
    // element itself.
    EXPECT_EQ(NeritArrInsertAt(arr, 45, outside), 0);
    NFREE(outside);
    // The finalise calls the remover for each of the 44 stored elements and returns null; 1
    // earlier removal plus 44 gives 45, which shows the element at index 45 was never stored.
    arr = NeritArrFinalize(arr);
    EXPECT_EQ(arr, nullptr);
    EXPECT_EQ(g_removed, 45);
    EXPECT_EQ(NeritArrGetCount(nullptr), 0);
}

// Four unsorted keys are quick-sorted to 1, 2, 7, 9; the clone add copies the source into a new
// element and places key 5 at index 2, between 2 and 7.
TEST(KeylibUtil, QuickSortAndCloneInsertion) {
    Install();
    NeritArr *arr = NeritArrInitialize(4, sizeof(Elem), 4, CompareElem, NeritArrStdRemoveElement);
    for (int k : {9, 2, 7, 1}) NeritArrAdd(arr, New(k, 0));
    NeritArrQuickSort(arr);
    const int sorted[] = {1, 2, 7, 9};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(static_cast<Elem *>(NeritArrGetAt(arr, i))->key, sorted[i]);
    Elem src{5, 3};
    EXPECT_EQ(NeritArrCloneAddOrderly(arr, &src, sizeof(src)), 2);
    Elem *copy = static_cast<Elem *>(NeritArrGetAt(arr, 2));
    EXPECT_NE(copy, &src);
    EXPECT_EQ(copy->tag, 3);
    NeritArrFinalize(arr);
}

// February 29 exists only in leap years, which are divisible by 4 except centuries not divisible
// by 400, so 2100 fails and 2000 passes; a second of 60 is accepted, while a minute of 60, an hour
// of 24, year 0, month 0 or 13 and day 0 are refused.
TEST(KeylibUtil, DateTimeValidity) {
    struct {
        NeritDateTime dt;
        int valid;
    } cases[] = {
        {D(2024, 2, 29), 1}, {D(2023, 2, 29), 0}, {D(2100, 2, 29), 0}, {D(2000, 2, 29), 1},
        {D(2024, 4, 31), 0}, {D(2024, 4, 30), 1}, {D(2024, 12, 31, 23, 59, 60), 1}, {D(2024, 1, 1, 0, 60, 0), 0},
        {D(2024, 1, 1, 24, 0, 0), 0}, {D(0, 1, 1), 0}, {D(2024, 13, 1), 0}, {D(2024, 0, 1), 0}, {D(2024, 1, 0), 0},
    };
    for (const auto &c : cases) EXPECT_EQ(NeritIsDateTime(&c.dt), c.valid) << Str(c.dt);
    EXPECT_EQ(NeritIsDateTime(nullptr), 0);
}

// The time of day is kept, and the weekday advances with the date, wrapping from 7 to 1; 3650 days
// lands three days before the same calendar day because three February 29ths fall in between, and
// 3650 mod 7 = 3 takes weekday 6 to 9, which wraps to 2.
TEST(KeylibUtil, DateTimeAddDay) {
    struct {
        NeritDateTime from;
        int days;
        NeritDateTime to;
    } cases[] = {
        {D(2024, 2, 28, 5, 6, 7, 3), 1, D(2024, 2, 29, 5, 6, 7, 4)},
        {D(2100, 2, 28, 0, 0, 0, 7), 1, D(2100, 3, 1, 0, 0, 0, 1)},
        {D(2000, 2, 28, 0, 0, 0, 1), 1, D(2000, 2, 29, 0, 0, 0, 2)},
        {D(2023, 12, 31, 23, 0, 0, 7), 1, D(2024, 1, 1, 23, 0, 0, 1)},
        {D(2026, 3, 14, 10, 20, 30, 6), 3650, D(2036, 3, 11, 10, 20, 30, 2)},
        {D(2026, 3, 14, 0, 0, 0, 6), 0, D(2026, 3, 14, 0, 0, 0, 6)},
    };
    for (const auto &c : cases) {
        NeritDateTime out;
        ASSERT_EQ(NeritDateTimeAddDay(&c.from, c.days, &out), 1);
        EXPECT_EQ(Str(out), Str(c.to)) << Str(c.from) << " + " << c.days;
    }
    // An invalid start date or a null output answers 0.
    NeritDateTime bad = D(2024, 4, 31), out;
    EXPECT_EQ(NeritDateTimeAddDay(&bad, 1, &out), 0);
    EXPECT_EQ(NeritDateTimeAddDay(&cases[0].from, 1, nullptr), 0);
}

// The result is the second date minus the first in whole days, negative when the second is
// earlier: across a leap February the gap is 2, otherwise 1; a gap shorter than a day counts 0.
TEST(KeylibUtil, DateTimeDiffDay) {
    struct {
        NeritDateTime a, b;
        int days;
    } cases[] = {
        {D(2024, 3, 1), D(2024, 2, 28), -2},
        {D(2024, 2, 28), D(2024, 3, 1), 2},
        {D(2024, 2, 28, 1), D(2024, 2, 28, 23, 59, 59), 0},
        {D(2023, 3, 1), D(2023, 2, 28), -1},
        {D(2026, 3, 14), D(2036, 3, 11), 3650},
    };
    for (const auto &c : cases) {
        // Preset to 99 so that a result the call did not write would show.
        int32_t days = 99;
        ASSERT_EQ(NeritDateTimeDiffDay(&c.a, &c.b, &days), 1);
        EXPECT_EQ(days, c.days) << Str(c.a) << " -> " << Str(c.b);
    }
    // February 30 is invalid and answers 0, as does a null output.
    NeritDateTime bad = D(2024, 2, 30);
    int32_t days;
    EXPECT_EQ(NeritDateTimeDiffDay(&bad, &cases[0].b, &days), 0);
    EXPECT_EQ(NeritDateTimeDiffDay(&cases[0].a, &cases[0].b, nullptr), 0);
}

// The fixed clock is read back with weekday 7. Ten days later is a Wednesday, weekday 3, so expire
// is create plus the days with its weekday moved on.
TEST(KeylibUtil, UtcNowAndLifeTime) {
    Install();
    SetClock(2026, 3, 15, 1, 2, 3);  // a Sunday
    NeritDateTime now;
    ASSERT_NE(NeritGetUtcDateTime(&now), 0);
    EXPECT_EQ(Str(now), "2026-03-15 01:02:03 w7");

    NeritDateTime create, expire;
    EXPECT_EQ(SetLifeTime(10, &create, &expire), 0u);
    EXPECT_EQ(Str(create), "2026-03-15 01:02:03 w7");
    EXPECT_EQ(Str(expire), "2026-03-25 01:02:03 w3");
    H().logs.clear();
    // A lifetime of 0 is refused with 151 and the log names the value; 0x80000000 days and a null
    // output give the same code.
    EXPECT_EQ(SetLifeTime(0, &create, &expire), 151u);
    EXPECT_TRUE(Logged("lifeDays(0) too big.")) << AllLogs();
    EXPECT_EQ(SetLifeTime(0x80000000u, &create, &expire), 151u);
    EXPECT_EQ(SetLifeTime(1, nullptr, &expire), 151u);
    // A failing clock gives 201 instead, so a clock failure can be told apart from a bad argument.
    H().clockFails = true;
    EXPECT_EQ(SetLifeTime(1, &create, &expire), 201u);
}

// Init stores the role, the flags and the state given, and copies of the names; uninit clears
// names, role and state back to null and 0.
TEST(KeylibUtil, StateRecordKeepsItsOwnNameCopies) {
    Install();
    char master[] = "/tmp/m.ksf", backup[] = "/tmp/b.ksf", third[] = "/tmp/t.ksf";
    TorvKsfName names = {master, backup, third};
    TorvInitParam param = {1, &names, 1, 1, 0, 1, nullptr, 0};
    ASSERT_EQ(PriTorvSysInit(3, &param), 0u);
    // Changing the caller's buffer after init leaves the stored name as it was, which shows init
    // kept its own copy.
    master[1] = 'X';
    EXPECT_STREQ(PriTorvSysGetKsf(0), "/tmp/m.ksf");
    EXPECT_STREQ(PriTorvSysGetKsf(1), "/tmp/b.ksf");
    // Only two names are reachable by index; index 2 answers null, and the third name has its own
    // getter.
    EXPECT_EQ(PriTorvSysGetKsf(2), nullptr);
    EXPECT_STREQ(PriTorvSysGetKsfBackupKsf(), "/tmp/t.ksf");
    EXPECT_EQ(PriTorvSysGetState(), 3);
    EXPECT_EQ(PriTorvSysGetRole(), 1u);
    EXPECT_EQ(PriTorvSysGetIsEnableThirdBackup(), 1u);
    EXPECT_EQ(PriTorvSysGetIsDeleteKsfOnInitFailed(), 1u);
    EXPECT_EQ(PriTorvSysGetHasSoftLevelRk(), 1u);
    EXPECT_TRUE(Logged("NERIT role is set to the 1"));
    PriTorvSysUninit();
    EXPECT_EQ(PriTorvSysGetKsf(0), nullptr);
    EXPECT_EQ(PriTorvSysGetRole(), 0u);
    EXPECT_EQ(PriTorvSysGetState(), 0);

    // An empty first name makes init fail with 51 and log both lines; the backup name, valid on
    // its own, must not stay behind.
    TorvKsfName empty = {"", backup, nullptr};
    param.ksfName = &empty;
    param.enableThirdBackup = 0;
    EXPECT_EQ(PriTorvSysInit(3, &param), 51u);
    EXPECT_TRUE(Logged("Allocate ksf memory failed."));
    EXPECT_TRUE(Logged("Init key store file failed"));
    EXPECT_EQ(PriTorvSysGetKsf(1), nullptr);  // no half-made copies stay
}

// On this little-endian host the conversion swaps each multi-byte field, so the record comes out
// big-endian: 0x01020304 becomes 01 02 03 04, the 16-bit 3 becomes 00 03 and the year 2026
// (0x07EA) becomes 07 EA; single bytes are unchanged.
TEST(KeylibUtil, ByteOrderOfRecords) {
    NeritCheckCpuEndianMode();
    ASSERT_EQ(NeritIsBigEndianMode(), 0u);  // this system's hosts are little-endian
    TorvMkInfo info = {0x01020304, 0x0A0B0C0D, 0x0003, 1, 0, D(2026, 3, 14, 1, 2, 3, 6), D(2026, 9, 10, 1, 2, 3, 4)};
    TorvMkInfo copy = info;
    CvtByteOrderForMkInfo(&copy);
    const uint8_t expected[28] = {1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D, 0, 3, 1, 0, 0x07, 0xEA, 3, 14, 1, 2, 3, 6,
                                  0x07, 0xEA, 9, 10, 1, 2, 3, 4};
    EXPECT_EQ(memcmp(&copy, expected, 28), 0);
    CvtByteOrderForMkInfo(&copy);
    EXPECT_EQ(memcmp(&copy, &info, 28), 0);  // twice is the identity
    CvtByteOrderForMkInfo(nullptr);

    // A 1 written at byte 0 ends at byte 1, so that field is 16 bits wide; values at 60 and 88 end
    // three bytes on, so those fields are 32 bits wide.
    uint8_t hdr[96] = {};
    hdr[0] = 1;
    hdr[60] = 0x11;
    hdr[88] = 0x22;
    CvtByteOrderForMkfHdr(hdr);
    EXPECT_EQ(hdr[1], 1);
    EXPECT_EQ(hdr[63], 0x11);
    EXPECT_EQ(hdr[91], 0x22);
    // Two 16-bit fields, then two 32-bit fields, each swapped: 01 00 becomes 00 01 and 03 00 00 00
    // becomes 00 00 00 03.
    uint8_t sync[12] = {1, 0, 2, 0, 3, 0, 0, 0, 4, 0, 0, 0};
    NeritCvtByteOrderForSyncMkHeader(sync);
    const uint8_t syncBe[12] = {0, 1, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4};
    EXPECT_EQ(memcmp(sync, syncBe, 12), 0);
    // The eight bytes are read most significant first.
    const uint8_t big[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    EXPECT_EQ(NeritByteArrToBigInt(big), 0x0123456789ABCDEFull);
}

// Versions 1 to 3 are valid and 0 and 4 are not; 0x10002 answers as 2 in every column, and every
// predicate is checked against the same row. Sync support and network-order calculation agree in
// every case and are false only for 1.
TEST(KeylibUtil, VersionPredicatesAndDomainFilter) {
    struct {
        uint32_t v;
        int valid, v1, v2, v3, v1or2, v2or3, sync;
    } cases[] = {
        {0, 0, 0, 0, 0, 0, 0, 1}, {1, 1, 1, 0, 0, 1, 0, 0}, {2, 1, 0, 1, 0, 1, 1, 1},
        {3, 1, 0, 0, 1, 0, 1, 1}, {4, 0, 0, 0, 0, 0, 0, 1}, {0x10002, 1, 0, 1, 0, 1, 1, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(IsValidKsfVersion(c.v), c.valid) << c.v;
        EXPECT_EQ(IsKsfV1(c.v), c.v1) << c.v;
        EXPECT_EQ(IsKsfV1AndNotV2(c.v), c.v1) << c.v;
        EXPECT_EQ(IsKsfV2(c.v), c.v2) << c.v;
        EXPECT_EQ(IsKsfV3(c.v), c.v3) << c.v;
        EXPECT_EQ(IsKsfV1OrV2(c.v), c.v1or2) << c.v;
        EXPECT_EQ(IsKsfV2OrV3(c.v), c.v2or3) << c.v;
        EXPECT_EQ(IsSupportSyncMk(c.v), c.sync) << c.v;
        EXPECT_EQ(CalcByNetWorkOrder(c.v), c.sync) << c.v;
    }
    // Equal domains answer 0; the other two pairs pin the results 1 and 2.
    EXPECT_EQ(TorvCompareDomain(5, 2056), 2u);
    EXPECT_EQ(TorvCompareDomain(5, 5), 0u);
    EXPECT_EQ(TorvCompareDomain(5, 6), 1u);
}
