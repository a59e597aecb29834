// What the replication tests share: an LSU of appliance B's server that the test bed's
// NetBackup lists as a disk volume, mounted on a folder of the test, and event sets written
// into its "event" directory as the source side writes them.
#ifndef VELMORA_TESTS_REPLICATION_TEST_BED_H
#define VELMORA_TESTS_REPLICATION_TEST_BED_H

#include <time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CommandTestBed.h"
#include "lsu/VelmoraLSU.h"

namespace replicationtest {

const char* const SERVER_HOST = "127.0.0.21";
const char* const LSU_NAME = "OST_FS2";
const char* const POOL_NAME = "DP_B";
const char* const SPOOL_DIR = "/Velmora/Velmora:127.0.0.21/events/";

// The event record and payload of one replicated image, as the source's spool wrote them.
struct EventSet {
    std::vector<unsigned char> record;   // 12608 bytes
    std::vector<unsigned char> payload;  // 24616 bytes
};

// A set whose bytes are told apart by `tag`; ev_seqno is the source's number.
EventSet MakeEventSet(uint64_t sourceSeq, unsigned char tag);

std::vector<unsigned char> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes);
uint64_t ReadU64(const std::vector<unsigned char>& bytes, size_t offset);
void PutU64(std::vector<unsigned char>* bytes, size_t offset, uint64_t value);

class ReplicationTest : public commandtest::CommandTest {
protected:
    void SetUp() override;

    // A fresh LSU object of B's server for LSU_NAME, mounted on MountDir() (no mount command).
    std::unique_ptr<VelmoraLSU> MakeLsu();
    std::string MountDir() const { return m_dir.File("mnt"); }
    std::string EventDir() const { return MountDir() + "/event/"; }

    // Writes base + "_target.evt", "_target.pld" and then the marker (suffix given), all with
    // modification time `when` (0: now). base is "<host>_<lsu>_<seq>".
    void PlantSet(const std::string& base, const EventSet& set, const std::string& markerSuffix,
                  time_t when = 0);
    // Names of the entries of a folder, sorted.
    std::vector<std::string> Entries(const std::string& dir) const;
    // The number in the spool's seq.dat (0 when missing).
    uint64_t SpoolSeq() const;
    // Calls of bpimport since the last ClearCalls.
    size_t CatalogueRuns() const;
};

}  // namespace replicationtest

#endif  // VELMORA_TESTS_REPLICATION_TEST_BED_H
