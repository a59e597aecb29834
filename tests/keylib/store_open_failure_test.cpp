// A store file that is there but cannot be opened for a moment (here: the process has no file
// descriptor left, a real EMFILE) is not a damaged one: a change or a repair in that moment stops,
// and the newer store another process wrote is never written over from this process's memory.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "lib_start.h"
#include "test_host.h"
#include "torv_api.h"

using namespace testhost;

namespace {

using libstart::RemoveStoreFiles;

bool IsStoreFile(const std::string &path) {
    return path == libstart::Master() || path == libstart::Backup() || path == libstart::Third();
}

// Takes every free descriptor while the library opens a store file for reading, so that open fails
// with EMFILE; gives them back at any other open (a new file, the copy's target), which then works.
class DescriptorHog {
  public:
    void Arm() {
        H().onOpen = [this](const std::string &path, unsigned mode) {
            if (mode == 0 && IsStoreFile(path)) {
                Take();
            } else {
                Release();
            }
        };
    }
    void Disarm() {
        H().onOpen = nullptr;
        Release();
    }
    int Refused() const { return refused_; }

  private:
    void Take() {
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds_.push_back(fd);
        if (errno == EMFILE) ++refused_;
    }
    void Release() {
        for (int fd : fds_) close(fd);
        fds_.clear();
    }
    std::vector<int> fds_;
    int refused_ = 0;
};

bool HasKey(uint32_t id) {
    uint8_t status = 0;
    return TorvGetMkStatus(1, id, &status) == 0;
}

}  // namespace

TEST(KeylibStoreOpenFailure, AStoreFileThatCannotBeOpenedStopsTheChangeInsteadOfBeingWrittenOver) {
    struct Road {
        const char *what;
        std::function<uint32_t()> change;
        uint32_t keyId;  // the key the change stores (0: none)
    } roads[] = {
        {"register and activate", [] { return libstart::UseNumberedKey(11); }, 11},
        {"repair", [] {
             uint64_t repair = 0;
             (void)TorvCheckKeyStore(1, &repair);
             return (uint32_t)repair;
         }, 0},
    };
    for (const Road &road : roads) {
        SCOPED_TRACE(road.what);
        H().logs.clear();
        Install();
        RemoveStoreFiles();
        ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
        ASSERT_EQ(libstart::UseNumberedKey(10), 0u);
        libstart::Stop();
        int ready[2], go[2], result[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(result), 0);
        pid_t holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            // few descriptors, so that taking every free one is quick
            struct rlimit few = {256, 256};
            char byte = setrlimit(RLIMIT_NOFILE, &few) == 0 && libstart::Start() == 0 ? 'r' : 'x';
            if (write(ready[1], &byte, 1) != 1 || byte != 'r' || read(go[0], &byte, 1) != 1) _exit(3);
            DescriptorHog hog;
            hog.Arm();
            uint32_t rc = road.change();
            hog.Disarm();
            uint32_t report[2] = {rc, (uint32_t)hog.Refused()};
            if (write(result[1], report, sizeof(report)) != (ssize_t)sizeof(report)) _exit(4);
            libstart::Stop();
            _exit(0);
        }
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        ASSERT_EQ(byte, 'r');
        // this process stores key 20 after the holder loaded the store
        ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
        ASSERT_EQ(libstart::UseNumberedKey(20), 0u);
        libstart::Stop();
        ASSERT_EQ(write(go[1], "g", 1), 1);
        uint32_t report[2] = {};
        ASSERT_EQ(read(result[0], report, sizeof(report)), (ssize_t)sizeof(report));
        int status = -1;
        ASSERT_EQ(waitpid(holder, &status, 0), holder);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        for (int fd : {ready[0], ready[1], go[0], go[1], result[0], result[1]}) close(fd);
        ASSERT_GT(report[1], 0u) << "no open of a store file met EMFILE";
        EXPECT_NE(report[0], 0u) << "the change went on though a store file could not be opened";

        ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
        EXPECT_TRUE(HasKey(20)) << "the other process's key was written over";
        if (report[0] == 0 && road.keyId != 0) EXPECT_TRUE(HasKey(road.keyId)) << "a key reported stored was lost";
        libstart::Stop();
    }
}

// A start that cannot open any store file for a moment fails; with the setting that erases damaged
// store files at a failed start, it still erases nothing: the files are not known to be damaged.
TEST(KeylibStoreOpenFailure, AStartThatCannotOpenTheStoreFilesErasesNothing) {
    H().logs.clear();
    Install();
    RemoveStoreFiles();
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    ASSERT_EQ(libstart::UseNumberedKey(10), 0u);
    libstart::Stop();
    pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        struct rlimit few = {256, 256};
        if (setrlimit(RLIMIT_NOFILE, &few) != 0) _exit(3);
        DescriptorHog hog;
        hog.Arm();
        int takes = 0;  // the moment ends once the start let the process lock go after its reads
        H().onProcLockTake = [&] {
            if (++takes == 2) hog.Disarm();
        };
        libstart::Options eraseDamaged;
        eraseDamaged.deleteOnFail = 1;
        uint32_t rc = libstart::Start(eraseDamaged);
        H().onProcLockTake = nullptr;
        hog.Disarm();
        if (rc == 0) libstart::Stop();
        _exit(hog.Refused() == 0 ? 4 : (rc == 0 ? 5 : 0));
    }
    int status = -1;
    ASSERT_EQ(waitpid(starter, &status, 0), starter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(access(libstart::Master().c_str(), F_OK), 0) << "the master was erased";
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    EXPECT_TRUE(HasKey(10));
    libstart::Stop();
}
