// A claim on an event set outlives a power cut: the claims' folder is flushed in its parent when
// it is made, and the claim's name in that folder before the call makes any file of its set (the
// set's files land on the appliance's share, which this host's power cut does not take; a claim
// the cut took would leave them there, claimed by nothing, for good). And a file of the set that
// its call cannot remove stays claimed, for the next call to remove. This program's own fsync
// notes each folder flushed, and fails the claims folder's flush when asked; its own unlinkat
// fails the removal of one name when asked.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "replication/ReplicationEvent.h"
#include "replication/SourceEventSetClaim.h"

namespace {

const std::string kConf = "/opt/Velmora/conf";
const std::string kClaims = kConf + "/source_event_sets";
const std::string kEventDirectory = "/opt/Velmora/claim-test-event/";

std::mutex g_lock;
std::vector<std::string> g_flushed;  // each folder flushed, with " +claim" when a claim stood in it
std::atomic<bool> g_failClaimsFlush{false};
std::string g_failRemovalOf;  // a name whose removal fails with EIO (set while one thread runs)
std::string g_failFlushOf;    // a file name whose flush fails with EIO (the same)

// The names in `folder` ending in ".lock" (the claims).
std::vector<std::string> Claims(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    for (dirent* e = dir != nullptr ? readdir(dir) : nullptr; e != nullptr; e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0) names.push_back(name);
    }
    if (dir != nullptr) closedir(dir);
    return names;
}

std::vector<std::string> Flushed()
{
    std::lock_guard<std::mutex> hold(g_lock);
    return g_flushed;
}

bool Contains(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// Every fsync of this program passes here: a folder's flush is noted; the claims folder's fails
// with EIO while asked.
extern "C" int fsync(int fd)
{
    using Fsync = int (*)(int);
    static Fsync real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        char link[4096];
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = readlink(self.c_str(), link, sizeof link - 1);
        const std::string folder = n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
        const bool claimStands = folder == kClaims && !Claims(folder).empty();
        {
            std::lock_guard<std::mutex> hold(g_lock);
            g_flushed.push_back(folder + (claimStands ? " +claim" : ""));
        }
        if (folder == kClaims && g_failClaimsFlush.load()) {
            errno = EIO;
            return -1;
        }
    } else if (!g_failFlushOf.empty()) {
        char link[4096];
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = readlink(self.c_str(), link, sizeof link - 1);
        const std::string file = n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
        if (file.size() > g_failFlushOf.size() &&
            file.compare(file.size() - g_failFlushOf.size() - 1, std::string::npos, "/" + g_failFlushOf) == 0) {
            errno = EIO;
            return -1;
        }
    }
    return real(fd);
}

// Every unlinkat of this program passes here: the removal of the name asked fails with EIO.
extern "C" int unlinkat(int dirfd, const char* path, int flags)
{
    using Unlinkat = int (*)(int, const char*, int);
    static Unlinkat real = reinterpret_cast<Unlinkat>(dlsym(RTLD_NEXT, "unlinkat"));
    if (!g_failRemovalOf.empty() && std::string(path) == g_failRemovalOf) {
        errno = EIO;
        return -1;
    }
    return real(dirfd, path, flags);
}

namespace {

class ClaimFlush : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mkdir("/opt/Velmora", 0755) == 0 || errno == EEXIST);
        ASSERT_TRUE(mkdir(kConf.c_str(), 0755) == 0 || errno == EEXIST);
        ASSERT_TRUE(mkdir(kEventDirectory.c_str(), 0755) == 0 || errno == EEXIST);
        struct stat st;
        ASSERT_NE(stat(kClaims.c_str(), &st), 0) << "each case starts with no claims folder";
    }
    void TearDown() override
    {
        g_failClaimsFlush.store(false);
        g_failRemovalOf.clear();
        g_failFlushOf.clear();
    }
};

// A first claim makes the folder: the folder that holds it is flushed, then the folder itself
// once the claim stands in it, all before Claim returns (before any file of the set is made).
TEST_F(ClaimFlush, AFirstClaimFlushesItsFolderInItsParentAndItsNameInItsFolder)
{
    SourceEventSetClaim claim;
    ASSERT_TRUE(claim.Claim(kEventDirectory, 1));
    const std::vector<std::string> flushed = Flushed();
    EXPECT_TRUE(Contains(flushed, kConf)) << "the claims folder's name was never flushed";
    EXPECT_TRUE(Contains(flushed, kClaims + " +claim")) << "the claim's name was never flushed";
    ASSERT_EQ(Claims(kClaims).size(), 1u);

    // A second claim in the folder made already flushes its own name too.
    SourceEventSetClaim second;
    const size_t before = Flushed().size();
    ASSERT_TRUE(second.Claim(kEventDirectory, 2));
    const std::vector<std::string> all = Flushed();
    const std::vector<std::string> later(all.begin() + static_cast<long>(before), all.end());
    EXPECT_TRUE(Contains(later, kClaims + " +claim"));
}

// A claim whose name cannot be flushed is reported (false), yet it still holds while this host
// runs: the sets of dead calls are removed, never the set of this live one.
TEST_F(ClaimFlush, AClaimWhoseNameCannotBeFlushedStillHoldsItsSet)
{
    g_failClaimsFlush.store(true);
    SourceEventSetClaim claim;
    EXPECT_FALSE(claim.Claim(kEventDirectory, 7));
    g_failClaimsFlush.store(false);
    const std::string file = kEventDirectory + "7.evt";
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    claim.Record("7.evt", fd);
    close(fd);
    RemoveSourceSetsOfDeadCalls(kEventDirectory);
    struct stat st;
    EXPECT_EQ(stat(file.c_str(), &st), 0) << "a live call's set was taken for a dead call's";
    EXPECT_EQ(Claims(kClaims).size(), 1u) << "the claim was let go: a kill would leave the set claimed by nothing";
}

// Another copy's file, at `name` in the event directory.
void OtherCopysFile(const std::string& name)
{
    const int held = open((kEventDirectory + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(held, 0);
    close(held);
}

bool Stands(const std::string& name)
{
    struct stat st;
    return stat((kEventDirectory + name).c_str(), &st) == 0;
}

// Set `n` of this call taken back at its payload's name, which another copy holds: its record is
// the only file it made, and that file's removal fails.
void TakeBackWhoseRemovalFails(sts_evseqno_v11_t n)
{
    sts_event_v11_t event;
    memset(&event, 0, sizeof event);
    const std::vector<unsigned char> payload(64, 1);
    SourceEventSetClaim claim;
    claim.Claim(kEventDirectory, n);
    g_failRemovalOf = std::to_string(n) + ".evt";
    EXPECT_EQ(WriteSourceEventSet(kEventDirectory, n, event, payload, &claim), SourceSetWrite::NameTaken);
    g_failRemovalOf.clear();
    claim.Release();
}

// A set taken back because another copy holds one of its names: the file of this call's whose
// removal fails stays noted in the claim, which is left to the next call: it removes that file,
// and never the other copy's.
TEST_F(ClaimFlush, AFileTheTakeBackCannotRemoveGoesWithTheNextCall)
{
    OtherCopysFile("5.pld");
    TakeBackWhoseRemovalFails(5);
    ASSERT_TRUE(Stands("5.evt")) << "the failed removal removed the file";
    ASSERT_EQ(Claims(kClaims).size(), 1u) << "the file that stays is claimed by nothing";

    RemoveSourceSetsOfDeadCalls(kEventDirectory);  // the next call's first step
    EXPECT_FALSE(Stands("5.evt")) << "the next call left it";
    EXPECT_TRUE(Stands("5.pld")) << "the other copy's file was removed";
    EXPECT_TRUE(Claims(kClaims).empty());
}

// A file of the set that cannot be written whole (its flush fails) and then cannot be removed
// stays noted in the claim, which goes to the next call; what the call made before it goes now.
TEST_F(ClaimFlush, AFileThatFailedAndCannotBeRemovedGoesWithTheNextCall)
{
    sts_event_v11_t event;
    memset(&event, 0, sizeof event);
    const std::vector<unsigned char> payload(64, 1);
    {
        SourceEventSetClaim claim;
        claim.Claim(kEventDirectory, 6);
        g_failFlushOf = "6.pld";
        g_failRemovalOf = "6.pld";
        EXPECT_EQ(WriteSourceEventSet(kEventDirectory, 6, event, payload, &claim), SourceSetWrite::Failed);
        g_failFlushOf.clear();
        g_failRemovalOf.clear();
        claim.Release();
    }
    EXPECT_FALSE(Stands("6.evt"));
    ASSERT_TRUE(Stands("6.pld"));
    ASSERT_EQ(Claims(kClaims).size(), 1u) << "the file that stays is claimed by nothing";
    RemoveSourceSetsOfDeadCalls(kEventDirectory);
    EXPECT_FALSE(Stands("6.pld")) << "the next call left it";
    EXPECT_TRUE(Claims(kClaims).empty());
}

// A claim left to the next call whose number a later call takes again (a copy to another
// target: its spool gives the same number), while the file stays unremovable: the later call
// neither empties that claim nor removes it, and once the file can go, a call after removes it.
TEST_F(ClaimFlush, ALeftClaimOutlivesALaterClaimOfItsNumber)
{
    OtherCopysFile("7.pld");
    TakeBackWhoseRemovalFails(7);
    ASSERT_EQ(Claims(kClaims).size(), 1u);
    {
        g_failRemovalOf = "7.evt";  // still cannot be removed (a soft mount's EIO, for a while)
        RemoveSourceSetsOfDeadCalls(kEventDirectory);
        SourceEventSetClaim claim;
        EXPECT_FALSE(claim.Claim(kEventDirectory, 7)) << "a claim whose file stays was taken over";
        g_failRemovalOf.clear();
    }
    ASSERT_TRUE(Stands("7.evt"));
    ASSERT_EQ(Claims(kClaims).size(), 1u) << "the left claim went: its file stays claimed by nothing";
    {
        SourceEventSetClaim claim;  // the file can go now: the claim of the same number takes it first
        EXPECT_TRUE(claim.Claim(kEventDirectory, 7));
        EXPECT_FALSE(Stands("7.evt"));
        EXPECT_TRUE(Stands("7.pld")) << "the other copy's file was removed";
    }
    EXPECT_TRUE(Claims(kClaims).empty());
}

}  // namespace
