// The callbacks the plug-in hands to the key library: file modes and no truncation, single
// read/write calls, seek origins, the end-of-file probe, thread and process locks, entropy, UTC
// time, the log level mapping and the notification table.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "zavuzovom/TorvCallback.h"
#include "adapter_fixture.h"

using testsupport::ModeOf;
using testsupport::ReadText;
using testsupport::SizeOf;
using testsupport::TempDir;
using testsupport::WriteText;

namespace {

class TorvCallbackTest : public ::testing::Test {
protected:
    // Each test starts with the product folders and the logger, because the callbacks log their
    // refusals and the tests count those records.
    void SetUp() override { adaptertest::PrepareProduct(); }
    TempDir m_dir;
};

struct OpenCase {
    unsigned mode;
    bool existing;
    bool opens;
    bool creates;
};

TEST_F(TorvCallbackTest, OpenModes)
{
    // The rows give each mode's contract. Mode 0 opens only a file that is there. Modes 1 and 2
    // open a file that is there or create it. Mode 3 only creates. Modes 4 and 99 always fail.
    const std::vector<OpenCase> cases = {
        {0, false, false, false}, {0, true, true, false},  {1, false, true, true},
        {1, true, true, false},   {2, false, true, true},  {2, true, true, false},
        {3, false, true, true},   {3, true, false, false}, {4, false, false, false},
        {99, false, false, false},
    };
    // With a zero umask, the 0600 seen on created files is exactly what Fopen asks for, not a mask
    // cutting down wider bits.
    mode_t old = umask(0);
    int n = 0;
    for (const OpenCase& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.existing ? " existing" : " missing"));
        std::string path = m_dir.File("f" + std::to_string(n++));
        if (c.existing) WriteText(path, "0123456789");
        void* h = Fopen(path.c_str(), c.mode);
        EXPECT_EQ(h != nullptr, c.opens);
        struct stat st;
        bool exists = stat(path.c_str(), &st) == 0;
        EXPECT_EQ(exists, c.existing || c.creates);
        if (c.creates) {
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        }
        if (c.existing) {
            EXPECT_EQ(ReadText(path), "0123456789") << "opening never truncates";
        }
        if (h != nullptr) {
            // Close-on-exec, so no child process inherits a key store descriptor.
            int fd = *static_cast<int*>(h);
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            EXPECT_EQ(Fclose(h), 0);
        }
    }
    umask(old);
    EXPECT_EQ(Fopen(nullptr, 1), nullptr);
    EXPECT_EQ(Fopen(m_dir.File("no/such/dir").c_str(), 1), nullptr);
}

// A symbolic link is never opened, in any mode: the file it points to keeps its bytes, and the
// refusal leaves an ERR record.
TEST_F(TorvCallbackTest, LinksAreNotOpened)
{
    const std::string target = m_dir.File("target");
    WriteText(target, "0123456789");
    for (unsigned mode : {0u, 1u, 2u}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        const std::string link = m_dir.File("link" + std::to_string(mode));
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        // The log is cleared for each mode, so exactly one ERR record is expected per refused
        // open.
        adaptertest::ClearLog();
        EXPECT_EQ(Fopen(link.c_str(), mode), nullptr);
        EXPECT_EQ(ReadText(target), "0123456789");
        EXPECT_EQ(adaptertest::CountRecords("ERR", "Key library file " + link + " is a symbolic link, not opened."), 1);
    }
}

// Only a regular file is opened: a FIFO (which would block an open for reading until a writer
// comes) or a device at a key library file's name is refused at once in every mode, with an ERR
// record. The opens run in a child that an alarm ends should one of them wait.
TEST_F(TorvCallbackTest, OnlyRegularFilesAreOpened)
{
    const std::string fifo = m_dir.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, std::string("/dev/null")}) {
        for (unsigned mode : {0u, 1u, 2u}) {
            SCOPED_TRACE(path + " mode " + std::to_string(mode));
            adaptertest::ClearLog();
            // The open runs in a child process. If it blocks on the FIFO, the alarm's SIGALRM
            // kills the child, which WIFSIGNALED then reports instead of the test hanging.
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                alarm(10);
                void* h = Fopen(path.c_str(), mode);
                // _exit leaves the child without running the test framework's exit handlers.
                _exit(h == nullptr ? 0 : 1);
            }
            int status = -1;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_FALSE(WIFSIGNALED(status)) << "the open waited";
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "opened";
            // The child's ERR record lands in the shared log file, so the parent can count it.
            EXPECT_EQ(adaptertest::CountRecords("ERR", "Key library file " + path + " is not a regular file, not opened."),
                      1);
        }
    }
}

// The new-file mode creates nothing through a link and writes nothing into a file that is there,
// whether a hard link or a symbolic link: it fails with an ERR record.
TEST_F(TorvCallbackTest, NewFileModeRefusesAnythingThere)
{
    const std::string target = m_dir.File("target");
    WriteText(target, "0123456789");
    const std::string hard = m_dir.File("hard"), soft = m_dir.File("soft");
    ASSERT_EQ(link(target.c_str(), hard.c_str()), 0);
    ASSERT_EQ(symlink(m_dir.File("missing").c_str(), soft.c_str()), 0);
    for (const std::string& path : {hard, soft}) {
        SCOPED_TRACE(path);
        adaptertest::ClearLog();
        // Mode 3 treats a hard link to an existing file, and a symbolic link to a missing one, as
        // a name that already exists. The lstat below shows that nothing was created at the link's
        // target.
        EXPECT_EQ(Fopen(path.c_str(), 3), nullptr);
        EXPECT_EQ(adaptertest::CountRecords("ERR", "Key library file " + path + " exists, not created."), 1);
    }
    EXPECT_EQ(ReadText(target), "0123456789");
    struct stat st;
    EXPECT_NE(lstat(m_dir.File("missing").c_str(), &st), 0) << "created through the link";
}

TEST_F(TorvCallbackTest, CreatedFileKeepsTheProcessMask)
{
    // The 0077 mask clears only group and other bits, which 0600 never sets, so the created file
    // still ends up at 0600.
    mode_t old = umask(0077);
    void* h = Fopen(m_dir.File("m").c_str(), 2);
    ASSERT_NE(h, nullptr);
    Fclose(h);
    umask(old);
    EXPECT_EQ(ModeOf(m_dir.File("m")) & 07777, 0600u);
}

TEST_F(TorvCallbackTest, WriteOverExistingFileKeepsItsLength)
{
    std::string path = m_dir.File("big");
    WriteText(path, std::string(100, 'o'));
    void* h = Fopen(path.c_str(), 1);
    ASSERT_NE(h, nullptr);
    // Fwrite returns 1 for a complete write. Mode 1 overwrites from the start and leaves the file
    // at 100 bytes: the first 10 are new, the other 90 old.
    EXPECT_EQ(Fwrite("NNNNNNNNNN", 10, h), 1);
    EXPECT_EQ(Fflush(h), 0);
    EXPECT_EQ(Fclose(h), 0);
    EXPECT_EQ(SizeOf(path), 100);
    EXPECT_EQ(ReadText(path), std::string(10, 'N') + std::string(90, 'o'));
}

TEST_F(TorvCallbackTest, ReadAndWriteAreOneCallEach)
{
    std::string path = m_dir.File("r");
    WriteText(path, std::string(40, 'x'));
    void* h = Fopen(path.c_str(), 0);
    ASSERT_NE(h, nullptr);
    char buf[100];
    // A short read is a failure, and the 40 bytes are consumed.
    EXPECT_EQ(Fread(buf, 100, h), 0);
    EXPECT_EQ(Ftell(h), 40);
    int atEnd = -1;
    EXPECT_EQ(Feof(h, &atEnd), 0);
    EXPECT_EQ(atEnd, 1);
    // Exactly the size asked for is a success.
    EXPECT_EQ(Fseek(h, 0, 0), 0);
    EXPECT_EQ(Fread(buf, 40, h), 1);
    EXPECT_EQ(std::string(buf, 40), std::string(40, 'x'));
    // Writing through a read-only handle fails.
    EXPECT_EQ(Fwrite("a", 1, h), 0);
    EXPECT_EQ(Fclose(h), 0);
}

struct SeekCase {
    long offset;
    unsigned origin;
    long result;  // and the position afterwards, unless -1
};

TEST_F(TorvCallbackTest, SeekOrigins)
{
    std::string path = m_dir.File("s");
    WriteText(path, std::string(50, 's'));
    void* h = Fopen(path.c_str(), 2);
    ASSERT_NE(h, nullptr);
    // Origin 0 counts from the start, 1 from the current position and 2 from the end; Fseek
    // returns the new position. Traced: 10; 10+5=15; 15-5=10; 50+0=50; 50-20=30. Origins 3 and 7,
    // and a position before the start, return -1.
    const std::vector<SeekCase> cases = {
        {10, 0, 10}, {5, 1, 15}, {-5, 1, 10}, {0, 2, 50}, {-20, 2, 30}, {3, 3, -1}, {0, 7, -1}, {-100, 0, -1},
    };
    long position = 0;
    for (const SeekCase& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + " origin " + std::to_string(c.origin));
        EXPECT_EQ(Fseek(h, c.offset, c.origin), c.result);
        if (c.result != -1) position = c.result;
        EXPECT_EQ(Ftell(h), position) << "a refused seek leaves the position";
    }
    // Beyond the end: the position moves, the file grows only when written.
    EXPECT_EQ(Fseek(h, 60, 0), 60);
    EXPECT_EQ(SizeOf(path), 50);
    EXPECT_EQ(Fclose(h), 0);
}

TEST_F(TorvCallbackTest, EndOfFileProbe)
{
    std::string path = m_dir.File("e");
    WriteText(path, "");
    void* h = Fopen(path.c_str(), 2);
    ASSERT_NE(h, nullptr);
    int atEnd = -1;
    // Feof returns 0 on success and puts 1 or 0 in its output. With no output pointer it returns
    // -1.
    EXPECT_EQ(Feof(h, &atEnd), 0);
    EXPECT_EQ(atEnd, 1) << "an empty file is at its end at once";
    EXPECT_EQ(Fwrite("abcdef", 6, h), 1);
    EXPECT_EQ(Fseek(h, 2, 0), 2);
    EXPECT_EQ(Feof(h, &atEnd), 0);
    EXPECT_EQ(atEnd, 0);
    // The probe leaves the position where it found it.
    EXPECT_EQ(Ftell(h), 2) << "the probe leaves the position";
    EXPECT_EQ(Fseek(h, 0, 2), 6);
    EXPECT_EQ(Feof(h, &atEnd), 0);
    EXPECT_EQ(atEnd, 1);
    EXPECT_EQ(Ftell(h), 6);
    EXPECT_EQ(Feof(h, nullptr), -1);
    EXPECT_EQ(Fclose(h), 0);
}

TEST_F(TorvCallbackTest, RemoveExistsAndErrno)
{
    std::string path = m_dir.File("x");
    EXPECT_EQ(Fexist(path.c_str()), 0);
    EXPECT_EQ(Fremove(path.c_str()), -1);
    // Ferrno ignores its argument here and reports the errno of the last failed call, ENOENT for
    // the missing file.
    EXPECT_EQ(Ferrno(nullptr), ENOENT);
    WriteText(path, "x");
    EXPECT_EQ(Fexist(path.c_str()), 1);
    EXPECT_EQ(Fremove(path.c_str()), 0);
    EXPECT_EQ(Fexist(path.c_str()), 0);
    EXPECT_EQ(Fexist(nullptr), 0);
    EXPECT_EQ(Fopen(path.c_str(), 0), nullptr);
    EXPECT_EQ(Ferrno(nullptr), ENOENT);
}

// Only a missing name is absent: a check that fails any other way (a loop of links, a name too
// long) is not known, so the key library never takes a store file that is there for a missing one.
TEST_F(TorvCallbackTest, ExistsTellsAMissingFileFromAFailedCheck)
{
    std::string file = m_dir.File("file");
    WriteText(file, "x");
    std::string loopA = m_dir.File("loop-a");
    std::string loopB = m_dir.File("loop-b");
    ASSERT_EQ(symlink(loopB.c_str(), loopA.c_str()), 0);
    ASSERT_EQ(symlink(loopA.c_str(), loopB.c_str()), 0);
    struct Case {
        const char* what;
        std::string path;
        int answer;
    } cases[] = {
        {"there", file, 1},
        {"missing", m_dir.File("missing"), 0},
        {"a folder on its way is a file", file + "/x", 0},
        {"a loop of links", loopA, -1},
        {"a name too long", m_dir.File(std::string(300, 'n')), -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Fexist(c.path.c_str()), c.answer) << c.what;
    }
}

TEST_F(TorvCallbackTest, ThreadLockHandles)
{
    void* lock = nullptr;
    // CreateThreadLock returns 1 after making a mutex. It returns 0, leaving the handle as it was,
    // when the handle already holds a lock or the pointer is null.
    EXPECT_EQ(CreateThreadLock(&lock), 1);
    ASSERT_NE(lock, nullptr);
    void* kept = lock;
    EXPECT_EQ(CreateThreadLock(&lock), 0) << "a handle already holding a lock";
    EXPECT_EQ(lock, kept);
    EXPECT_EQ(CreateThreadLock(nullptr), 0);
    ThreadLock(lock);
    // trylock from the same thread returns EBUSY only while the mutex is held, which shows that
    // ThreadLock took it.
    EXPECT_EQ(pthread_mutex_trylock(static_cast<pthread_mutex_t*>(lock)), EBUSY);
    ThreadUnlock(lock);
    EXPECT_EQ(pthread_mutex_trylock(static_cast<pthread_mutex_t*>(lock)), 0);
    ThreadUnlock(lock);
    DestroyThreadLock(lock);
    // Null handles are refused with one ERR record each, counted below.
    ThreadLock(nullptr);
    ThreadUnlock(nullptr);
    DestroyThreadLock(nullptr);
    EXPECT_EQ(adaptertest::CountRecords("ERR", "CreateThreadLock phMutex is NULL"), 1);
    char already[64];
    // The expected record prints the kept handle's low 32 bits as eight hex digits, matching the
    // callback's message.
    snprintf(already, sizeof already, "CreateThreadLock phMutex already value=0x%08x",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(kept)));
    EXPECT_EQ(adaptertest::CountRecords("ERR", already), 1) << adaptertest::LogText();
    EXPECT_EQ(adaptertest::CountRecords("ERR", "ThreadLock hMutex is NULL"), 1);
    EXPECT_EQ(adaptertest::CountRecords("ERR", "ThreadUnlock hMutex is NULL"), 1);
    // The message text is matched exactly as the callback writes it.
    EXPECT_EQ(adaptertest::CountRecords("ERR", "DestroyThreadLock hMutex is NULL 000000"), 1);
}

TEST_F(TorvCallbackTest, ProcessLockFileIsPrivateAndBesideTheStore)
{
    std::string lockPath = m_dir.File("torv_store.lock");
    SetProcLockPath(lockPath);
    EXPECT_EQ(GetProcLockPath(), lockPath);
    mode_t old = umask(0);
    void* lock = nullptr;
    EXPECT_EQ(CreateProcLock(&lock), 1);
    umask(old);
    ASSERT_NE(lock, nullptr);
    // The lock file is created with mode 0600 even under a zero umask.
    EXPECT_EQ(ModeOf(lockPath) & 07777, 0600u);
    // Nested takes on one thread only count.
    ProcLock(lock);
    ProcLock(lock);
    ProcUnlock(lock);
    int fd = open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A separate open of the file is a separate holder for flock. A non-blocking take failing
    // there shows the lock is still held.
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0) << "still held after the inner unlock";
    ProcUnlock(lock);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "free after the outer unlock";
    flock(fd, LOCK_UN);
    close(fd);
    DestroyProcLock(lock);

    EXPECT_EQ(CreateProcLock(nullptr), 0);
    // When the lock file cannot be opened, CreateProcLock returns 0, leaves the handle null and
    // logs the path.
    SetProcLockPath(m_dir.File("no/such/dir/lock"));
    void* none = nullptr;
    EXPECT_EQ(CreateProcLock(&none), 0);
    EXPECT_EQ(none, nullptr);
    EXPECT_NE(adaptertest::LogText().find("Open process lock file " + m_dir.File("no/such/dir/lock") + " failed"),
              std::string::npos);
}

// Two processes, each with its own lock on the same file, never hold it at once.
TEST(TorvCallbackThreads, ProcessLockExcludesOtherProcessesAndThreads)
{
    adaptertest::PrepareProduct();
    TempDir dir;
    SetProcLockPath(dir.File("torv_store.lock"));
    std::string counter = dir.File("counter");
    WriteText(counter, "0");
    // Each process makes its own lock after the fork, and three threads in each take it 100 times.
    // Without exclusion across both threads and processes, some of the 600 increments would be
    // lost.
    auto work = [&](int rounds) {
        void* lock = nullptr;
        if (CreateProcLock(&lock) != 1) return 1;
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < rounds; ++i) {
                    ProcLock(lock);
                    // Read, pause, write back: without mutual exclusion increments are lost.
                    int v = std::stoi(ReadText(counter));
                    // The pause widens the gap between read and write, so any missed exclusion
                    // shows up as a lower count.
                    usleep(50);
                    WriteText(counter, std::to_string(v + 1));
                    ProcUnlock(lock);
                }
            });
        }
        for (auto& t : threads) t.join();
        DestroyProcLock(lock);
        return 0;
    };
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(work(100));
    EXPECT_EQ(work(100), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadText(counter), "600");
}

TEST_F(TorvCallbackTest, EntropyAndRandomNumbers)
{
    unsigned char* e = reinterpret_cast<unsigned char*>(0x1);
    // A zero length returns 0 and leaves the output pointer untouched; a null output also returns
    // 0.
    EXPECT_EQ(GetEntropy(&e, 0), 0);
    EXPECT_EQ(e, reinterpret_cast<unsigned char*>(0x1)) << "nothing allocated";
    EXPECT_EQ(GetEntropy(nullptr, 16), 0);
    unsigned char* a = nullptr;
    unsigned char* b = nullptr;
    // On success the callback returns 1 and allocates the buffer. Two 64-byte draws must be
    // non-zero and differ from each other.
    ASSERT_EQ(GetEntropy(&a, 64), 1);
    ASSERT_EQ(GetEntropy(&b, 64), 1);
    ASSERT_NE(a, nullptr);
    EXPECT_NE(std::string(reinterpret_cast<char*>(a), 64), std::string(64, '\0'));
    EXPECT_NE(std::string(reinterpret_cast<char*>(a), 64), std::string(reinterpret_cast<char*>(b), 64));
    CleanupEntropy(a, 64);
    CleanupEntropy(b, 64);
    // CleanupEntropy releases the buffers and accepts a null pointer.
    CleanupEntropy(nullptr, 64);
    unsigned char buf[32] = {};
    // GetRandomNumbers returns 0 on success, also for a zero length.
    EXPECT_EQ(GetRandomNumbers(buf, sizeof buf), 0);
    EXPECT_EQ(GetRandomNumbers(buf, 0), 0);
}

TEST_F(TorvCallbackTest, UtcTimeBreakdown)
{
    struct CaseT {
        time_t seconds;
        int year, month, day, hour, minute, second;
    };
    const std::vector<CaseT> cases = {
        {0, 1970, 1, 1, 0, 0, 0},
        {951782400, 2000, 2, 29, 0, 0, 0},
        {1798761599, 2026, 12, 31, 23, 59, 59},
        {4102444800, 2100, 1, 1, 0, 0, 0},
    };
    // Local time is set to a zone ahead of UTC, so a breakdown in local time would give a
    // different hour. The cases include a leap day, and a time beyond the signed 32-bit range.
    setenv("TZ", "Asia/Tokyo", 1);
    tzset();
    for (const CaseT& c : cases) {
        struct tm out = {};
        ASSERT_EQ(UtcTime(&c.seconds, &out), 1);
        EXPECT_EQ(out.tm_year + 1900, c.year);
        EXPECT_EQ(out.tm_mon + 1, c.month);
        EXPECT_EQ(out.tm_mday, c.day);
        EXPECT_EQ(out.tm_hour, c.hour) << "UTC, whatever the local zone";
        EXPECT_EQ(out.tm_min, c.minute);
        EXPECT_EQ(out.tm_sec, c.second);
    }
    struct tm out = {};
    time_t t = 0;
    // UtcTime returns 1 on success and 0 when either pointer is null.
    EXPECT_EQ(UtcTime(nullptr, &out), 0);
    EXPECT_EQ(UtcTime(&t, nullptr), 0);
}

TEST_F(TorvCallbackTest, LogLevels)
{
    struct CaseT {
        int level;
        const char* expected;  // record level, or null for none
    };
    // Only level 1 (WARN) and level 2 (ERR) are recorded; 0, 3 and out-of-range levels write
    // nothing.
    const std::vector<CaseT> cases = {{0, nullptr}, {1, "WARN"}, {2, "ERR"}, {3, nullptr}, {-1, nullptr}, {5, nullptr}};
    for (const CaseT& c : cases) {
        // The level number is part of each text, so records from earlier rows never match a later
        // row without clearing the log.
        std::string text = "(UTC) 2026-12-13 10:00:00 level " + std::to_string(c.level);
        AppWriteLogTORV(c.level, "NERIT_VESK", "a.c", 12, text.c_str());
        int found = 0;
        for (const char* level : {"DBG", "INFO", "WARN", "ERR"}) {
            // The message is prefixed with "[file,line]". Searching every level confirms that at
            // most one record was written, and at which level.
            found += adaptertest::CountRecords(level, "[a.c,12]" + text);
        }
        if (c.expected == nullptr) {
            EXPECT_EQ(found, 0) << c.level;
        } else {
            EXPECT_EQ(adaptertest::CountRecords(c.expected, "[a.c,12]" + text), 1) << c.level;
            EXPECT_EQ(found, 1);
        }
    }
    AppWriteLogTORV(2, "NERIT_VESK", "a.c", 12, "x");
    EXPECT_EQ(adaptertest::CountRecords("ERR", "[a.c,12]x"), 1);
    // The library's text is never read as a format.
    AppWriteLogTORV(1, nullptr, nullptr, 7, "100% %s %n done");
    EXPECT_EQ(adaptertest::CountRecords("WARN", "[,7]100% %s %n done"), 1) << adaptertest::LogText();
}

TEST_F(TorvCallbackTest, NotificationTable)
{
    struct CaseT {
        unsigned code;
        const char* level;
        std::string message;
    };
    const std::vector<CaseT> cases = {
        {0, "INFO", "Notify Code is 0."},
        {1, "INFO", "Torv root key (would be) expired."},
        {2, "INFO", "Torv master key (would be) expired."},
        {3, "INFO", "Torv master key changed."},
        {4, "INFO", "Torv using expired master key."},
        {5, "ERR", "The Keystore is damaged."},
        {6, "ERR", "The TORV configuration file is damaged."},
        {7, "ERR", "Cannot write torv store files."},
        {8, "ERR", "Cannot write torv config files."},
        {9, "ERR", "The number of MKs is about to exceed the upper limit."},
        {10, "INFO", "Torv store files updated."},
        {11, "INFO", "Torv config files updated."},
        {12, "ERR", "A keystore file of the TORV is damaged and fails to be restored."},
        {13, "INFO", "Two Files Cannot Be Opened When the Keystore Is Loaded."},  // a fresh install
        {14, "INFO", "The third backup KSF update  success notify."},
        {15, "INFO", "Notify Code is 15."},
        {4294967295u, "INFO", "Notify Code is 4294967295."},
    };
    const char data[] = "ignored";
    for (const CaseT& c : cases) {
        adaptertest::ClearLog();
        // The data bytes do not show in the record. Each code gives exactly one record, and
        // unlisted codes fall back to "Notify Code is N." at INFO.
        AppRecvNotifyTorv(c.code, data, sizeof data);
        std::vector<std::string> messages = adaptertest::Messages();
        ASSERT_EQ(messages.size(), 1u) << c.code << "\n" << adaptertest::LogText();
        EXPECT_EQ(messages[0], std::string(c.level) + "|" + c.message) << c.code;
    }
    adaptertest::ClearLog();
    // Both entry points are expected to leave no record at all.
    AppDoEventsTorv();
    TimerTorv();
    EXPECT_TRUE(adaptertest::Messages().empty());
}

}  // namespace
