/*
 * Builds the event sets that the replication tests plant and gives the fixture its shared setup
 * and checks. MakeEventSet fills a record and payload using the byte helpers below, and PlantSet
 * writes them into the LSU's event folder under MountDir(). Entries, SpoolSeq and CatalogueRuns
 * then read back what the code under test left behind: folder contents, the spool's seq.dat and
 * the logged bpimport calls.
 */
#include "ReplicationTestBed.h"

#include <dirent.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "replication/ReplicationEventLayout.h"
#include "lsu_peer.h"

namespace replicationtest {

EventSet MakeEventSet(uint64_t sourceSeq, unsigned char tag)
{
    EventSet set;
    set.record.assign(replication_event::EVENT_RECORD_SIZE, 0);
    // From offset 560 to the end, each byte is (tag + i) truncated to 8 bits; with tag 3, byte 560
    // is 563 mod 256 = 51, so sets with different tags differ byte for byte.
    for (size_t i = 560; i < set.record.size(); ++i) {
        set.record[i] = static_cast<unsigned char>(tag + i);  // bytes the move must keep
    }
    PutU64(&set.record, 0, 11);
    // Offset 8 carries sourceSeq, the source's ev_seqno.
    PutU64(&set.record, 8, sourceSeq);
    PutU64(&set.record, 528, 1);
    PutU64(&set.record, 536, replication_event::PayloadLength(1));
    uint32_t one = 1;
    std::memcpy(&set.record[544], &one, sizeof(one));

    set.payload.assign(replication_event::PayloadLength(1), 0);
    std::strcpy(reinterpret_cast<char*>(set.payload.data()), "127.0.0.11");
    PutU64(&set.payload, 512, 1);
    // Bytes 520 through 12567 carry a tag-dependent pattern.
    for (size_t i = 520; i < 520 + 12048; ++i) {
        set.payload[i] = static_cast<unsigned char>(tag ^ i);
    }
    // LSU_NAME overwrites part of that pattern at offset 7392.
    std::strcpy(reinterpret_cast<char*>(&set.payload[520 + 6872]), LSU_NAME);
    return set;
}

std::vector<unsigned char> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file yields an empty vector.
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

uint64_t ReadU64(const std::vector<unsigned char>& bytes, size_t offset)
{
    uint64_t value = 0;
    // Bytes are copied in native order, and offset + 8 must not exceed bytes.size().
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

void PutU64(std::vector<unsigned char>* bytes, size_t offset, uint64_t value)
{
    std::memcpy(bytes->data() + offset, &value, sizeof(value));
}

void ReplicationTest::SetUp()
{
    CommandTest::SetUp();
    WriteState("netbackup.json",
               std::string(R"({"pools": [{"name": ")") + POOL_NAME + R"(", "server": ")" +
                   SERVER_HOST + R"(", "volumes": [{"name": ")" + LSU_NAME +
                   R"("}], "pending_images": ["image 1 of DP_B"]}]})");
    // Asserts that the mount folder is fresh, so each test starts with no event directory.
    ASSERT_EQ(mkdir(MountDir().c_str(), 0700), 0);
    // The storage server's event spool makes these levels before any LSU is listed.
    (void)mkdir("/Velmora", 0700);
    (void)mkdir("/Velmora/Velmora:127.0.0.21", 0700);
}

std::unique_ptr<VelmoraLSU> ReplicationTest::MakeLsu()
{
    ServerInfo server;
    server.serverIP = SERVER_HOST;
    server.host = SERVER_HOST;
    server.diskType = "Velmora";
    std::unique_ptr<VelmoraLSU> lsu(new VelmoraLSU(server));
    Json::Value record;
    record["NAME"] = LSU_NAME;
    record["CAPACITY"] = "2048";
    record["AVAILABLECAPCITY"] = "1024";
    EXPECT_EQ(lsu->RefreshLSU(record, Json::Value()), 0);
    // Maps the export to MountDir() through the test peer, so no mount command runs.
    VelmoraLSUTestPeer::SetMounts(*lsu, {{std::string("127.0.1.21:/") + LSU_NAME, MountDir()}});
    return lsu;
}

void ReplicationTest::PlantSet(const std::string& base, const EventSet& set,
                               const std::string& markerSuffix, time_t when)
{
    (void)mkdir(EventDir().c_str(), 0700);
    WriteBytes(EventDir() + base + "_target.evt", set.record);
    WriteBytes(EventDir() + base + "_target.pld", set.payload);
    std::string marker = EventDir() + base + markerSuffix;
    // The marker is written last, after the record and payload it announces.
    WriteBytes(marker, {});
    if (when != 0) {
        // Only the marker's times are set to `when`, and the .evt and .pld files keep their write
        // time.
        struct utimbuf times = {when, when};
        ASSERT_EQ(utime(marker.c_str(), &times), 0);
    }
}

std::vector<std::string> ReplicationTest::Entries(const std::string& dir) const
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return names;
    }
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(d);
    // Sorting makes the result independent of readdir order.
    std::sort(names.begin(), names.end());
    return names;
}

uint64_t ReplicationTest::SpoolSeq() const
{
    std::vector<unsigned char> bytes = ReadBytes(std::string(SPOOL_DIR) + "seq.dat");
    // Any size other than 8 bytes, including a missing file, reads as 0.
    return bytes.size() == 8 ? ReadU64(bytes, 0) : 0;
}

size_t ReplicationTest::CatalogueRuns() const
{
    size_t runs = 0;
    for (const commandtest::Call& call : Calls("bpimport")) {
        // Only bpimport calls whose first argument is -create_db_info count, and other bpimport
        // calls are ignored.
        if (!call.args.empty() && call.args[0] == "-create_db_info") {
            ++runs;
        }
    }
    return runs;
}

}  // namespace replicationtest
