// Writes of the key store to a file the caller names (exports, generation, key files): two of them to
// one file at once each replace it whole, so one that reports success finds its own whole file in
// place; and a process whose store diverged from the files can still save what its memory holds.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "../common/ProcLocks.h"
#include "lib_start.h"
#include "nerit_file_replace.h"
#include "test_host.h"
#include "torv_api.h"
#include "torv_mkf.h"

using namespace testhost;
using Bytes = std::vector<uint8_t>;

namespace {

const uint8_t kPassword[] = "export password";

using libstart::RemoveStoreFiles;

std::string ExportFile() { return Path("out.ksf"); }

// The other exporter: its pid and pipes. Released by 'g', its seam says 'o' once its new file is
// open, then waits for 'c'.
pid_t g_other = -1;
int g_go[2] = {-1, -1}, g_opened[2] = {-1, -1}, g_carryOn[2] = {-1, -1};
bool g_overlapped = false;

// The other exporter is at its open new file (true), or waits for a lock or ended (false).
bool OtherReachedItsNewFile() {
    for (;;) {
        struct pollfd p = {g_opened[0], POLLIN, 0};
        if (poll(&p, 1, 0) == 1) return true;
        if (testsupport::WaitsForALock(g_other)) return false;
        int status = 0;
        if (waitpid(g_other, &status, WNOHANG) == g_other) {
            g_other = -1;
            return false;
        }
        usleep(1000);
    }
}

// This process's seam: with its own new file open, it lets the other exporter run as far as it can.
void LetTheOtherRun(uint32_t step, const char *name) {
    if (step != NERIT_REPLACE_OPENED || ExportFile() != name) return;
    if (write(g_go[1], "g", 1) != 1) return;
    g_overlapped = OtherReachedItsNewFile();
}

// The other exporter's seam: says it is at its new file, then waits.
void StopAtTheNewFile(uint32_t step, const char *name) {
    if (step != NERIT_REPLACE_OPENED || ExportFile() != name) return;
    char byte = 'o';
    if (write(g_opened[1], &byte, 1) != 1 || read(g_carryOn[0], &byte, 1) != 1) _exit(6);
}

// 0 when the file reads back as a whole key store.
uint32_t ReadsWhole(const std::string &file) {
    uint32_t number = 0;
    return TorvGetUpdateNumFromFile(file.c_str(), &number);
}

// The export file as it is the moment an export returned, kept under another name.
void KeepExportAs(const std::string &copy) { WriteFile(copy, ReadFile(ExportFile())); }

}  // namespace

// Each export that reports success finds the file whole at its return (a copy taken then reads back
// as a key store), whichever way the two interleave.
TEST(KeylibStoreExports, TwoExportsToOneFileEachFindTheirOwnWholeFileWhenTheyReportSuccess) {
    H().logs.clear();
    Install();
    RemoveStoreFiles();
    unlink(ExportFile().c_str());
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    ASSERT_EQ(libstart::UseNumberedKey(10), 0u);
    libstart::Stop();
    int ready[2], result[2];
    for (int *p : {g_go, g_opened, g_carryOn, ready, result}) ASSERT_EQ(pipe(p), 0);
    const std::string mine = Path("mine.ksf"), theirs = Path("theirs.ksf");
    g_other = fork();
    ASSERT_GE(g_other, 0);
    if (g_other == 0) {
        char byte = libstart::Start() == 0 ? 'r' : 'x';
        if (write(ready[1], &byte, 1) != 1 || byte != 'r' || read(g_go[0], &byte, 1) != 1) _exit(3);
        NeritSetReplaceSeam(StopAtTheNewFile);
        uint32_t rc = TorvGenerateKsfAll(ExportFile().c_str());
        NeritSetReplaceSeam(nullptr);
        KeepExportAs(theirs);
        if (write(result[1], &rc, sizeof(rc)) != (ssize_t)sizeof(rc)) _exit(4);
        libstart::Stop();
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'r');
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    NeritSetReplaceSeam(LetTheOtherRun);
    uint32_t rc = TorvGenerateKsfAll(ExportFile().c_str());
    NeritSetReplaceSeam(nullptr);
    KeepExportAs(mine);
    ASSERT_EQ(write(g_carryOn[1], "c", 1), 1);
    uint32_t theirRc = 0;
    ASSERT_EQ(read(result[0], &theirRc, sizeof(theirRc)), (ssize_t)sizeof(theirRc));
    if (g_other > 0) {
        int status = -1;
        ASSERT_EQ(waitpid(g_other, &status, 0), g_other);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int *p : {g_go, g_opened, g_carryOn, ready, result})
        for (int i = 0; i < 2; ++i) close(p[i]);
    EXPECT_TRUE(rc == 0 || theirRc == 0) << "neither export succeeded: " << rc << ", " << theirRc;
    if (rc == 0) EXPECT_EQ(ReadsWhole(mine), 0u) << "this export reported success with a file not whole"
                                                   << (g_overlapped ? " (the other export ran inside it)" : "");
    if (theirRc == 0) EXPECT_EQ(ReadsWhole(theirs), 0u) << "the other export reported success with a file not whole";
    libstart::Stop();
}

// A store that diverged from memory (another process changed the store this process changed, from the
// same update) refuses every change, but an export goes on from memory with an ERR naming the
// divergence: the keys only this process holds can be saved and imported elsewhere.
TEST(KeylibStoreExports, AProcessWhoseStoreDivergedStillExportsWhatItsMemoryHolds) {
    Install();
    const std::string file = Path("saved.out");
    struct Road {
        const char *what;
        std::function<uint32_t()> save;
        std::function<uint32_t()> load;
    } roads[] = {
        {"generate the whole store", [&] { return TorvGenerateKsfAll(file.c_str()); },
         [&] {
             TorvImportKsfCfg cfg = {2056, 2, 2, 1};  // replaces the new store's keys
             return TorvImportKsf(file.c_str(), &cfg);
         }},
        {"export the store", [&] {
             TorvExportKsfCfg cfg = {2056, 2, 0};
             return TorvExportKsf(file.c_str(), &cfg);
         },
         [&] {
             TorvImportKsfCfg cfg = {2056, 2, 2, 1};  // replaces the new store's keys
             return TorvImportKsf(file.c_str(), &cfg);
         }},
        {"export a key file", [&] { return TorvExportMkFileEx(2, file.c_str(), kPassword, sizeof(kPassword), 1000); },
         [&] { return TorvImportMkFileEx(file.c_str(), kPassword, sizeof(kPassword)); }},
    };
    for (const Road &road : roads) {
        SCOPED_TRACE(road.what);
        H().logs.clear();
        Install();
        RemoveStoreFiles();
        unlink(file.c_str());
        ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
        ASSERT_EQ(libstart::UseNumberedKey(10), 0u);
        const Bytes master = ReadFile(libstart::Master()), backup = ReadFile(libstart::Backup());
        const uint8_t only[32] = {11};
        ASSERT_EQ(TorvRegisterMkEx(1, 11, only, sizeof(only)), 0u);
        pid_t other = fork();  // changes the store as it was before key 11, to the same update number
        ASSERT_GE(other, 0);
        if (other == 0) {
            libstart::Stop();  // the library this process inherited
            WriteFile(libstart::Master(), master);
            WriteFile(libstart::Backup(), backup);
            const uint8_t theirs[32] = {12};
            bool changed = libstart::Start() == 0 && TorvRegisterMkEx(1, 12, theirs, sizeof(theirs)) == 0;
            libstart::Stop();
            _exit(changed ? 0 : 3);
        }
        int status = -1;
        ASSERT_EQ(waitpid(other, &status, 0), other);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_EQ(TorvRegisterMkEx(1, 13, only, sizeof(only)), 297u) << "the store did not diverge";
        H().logs.clear();
        EXPECT_EQ(road.save(), 0u) << AllLogs();
        EXPECT_TRUE(Logged("diverged from memory")) << AllLogs();
        libstart::Stop();

        RemoveStoreFiles();
        ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
        EXPECT_EQ(road.load(), 0u) << AllLogs();
        uint8_t key[64] = {};
        uint32_t len = sizeof(key);
        TorvMkInfo info = {};
        EXPECT_EQ(TorvGetMkDetail(1, 11, &info, key, &len), 0u) << "the key only that process held was not saved";
        EXPECT_EQ(key[0], 11);
        libstart::Stop();
    }
}

// The export from memory of a diverged process is for saving its keys elsewhere: aimed at a store
// file, it would write the diverged store over the store another process wrote, and that process's
// reported key would be lost at the next start. It is refused there, and the other's key stays.
TEST(KeylibStoreExports, ADivergedProcessNeverExportsOverAStoreFile) {
    struct Road {
        const char *what;
        std::function<uint32_t(const std::string &)> save;
        std::string (*target)();
    } roads[] = {
        {"generate the whole store over the master", [](const std::string &f) { return TorvGenerateKsfAll(f.c_str()); },
         [] { return libstart::Master(); }},
        {"export the store over the backup", [](const std::string &f) {
             TorvExportKsfCfg cfg = {2056, 2, 0};
             return TorvExportKsf(f.c_str(), &cfg);
         },
         [] { return libstart::Backup(); }},
        {"generate the whole store over the master by another path",
         [](const std::string &f) { return TorvGenerateKsfAll(f.c_str()); },
         [] { return Path(".") + "/./" + libstart::Master().substr(libstart::Master().rfind('/') + 1); }},
    };
    for (const Road &road : roads) {
        SCOPED_TRACE(road.what);
        H().logs.clear();
        Install();
        RemoveStoreFiles();
        ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
        ASSERT_EQ(libstart::UseNumberedKey(10), 0u);
        const Bytes master = ReadFile(libstart::Master()), backup = ReadFile(libstart::Backup());
        const uint8_t only[32] = {11};
        ASSERT_EQ(TorvRegisterMkEx(1, 11, only, sizeof(only)), 0u);
        pid_t other = fork();  // changes the store as it was before key 11, to the same update number
        ASSERT_GE(other, 0);
        if (other == 0) {
            libstart::Stop();  // the library this process inherited
            WriteFile(libstart::Master(), master);
            WriteFile(libstart::Backup(), backup);
            const uint8_t theirs[32] = {12};
            bool changed = libstart::Start() == 0 && TorvRegisterMkEx(1, 12, theirs, sizeof(theirs)) == 0;
            libstart::Stop();
            _exit(changed ? 0 : 3);
        }
        int status = -1;
        ASSERT_EQ(waitpid(other, &status, 0), other);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_EQ(TorvRegisterMkEx(1, 13, only, sizeof(only)), 297u) << "the store did not diverge";
        EXPECT_NE(road.save(road.target()), 0u) << "the diverged store was exported over a store file";
        libstart::Stop();

        ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
        uint8_t state = 0;
        EXPECT_EQ(TorvGetMkStatus(1, 12, &state), 0u) << "the key the other process stored was lost";
        libstart::Stop();
    }
}
