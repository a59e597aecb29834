// The event directory of an LSU as the peer (or anyone who can write to the appliance's file
// system) may leave it: file names of any bytes, an event record and a payload of any length and
// content. Only well-formed markers may be listed, and a set passes the checks only when its
// record and payload agree with the layout; a set that passes has an identity.
//
// Input: names, each ended by a NUL byte, up to an empty name (two NULs in a row); then two
// bytes giving the record's length (little-endian, at most the rest), the record, and the
// payload as the rest.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../tests/common/RemoveTree.h"
#include "replication/ReplicatedEventFiles.h"
#include "replication/ReplicatedEventLedger.h"
#include "replication/ReplicationEventLayout.h"

namespace {

using replication_event::MarkerKind;

std::string EventDir()
{
    static std::string dir;
    if (dir.empty()) {
        char pattern[] = "/tmp/replicated_event_dir_fuzz.XXXXXX";
        dir = std::string(mkdtemp(pattern)) + "/";
        atexit([] { testsupport::RemoveTree(EventDir()); });
    }
    return dir;
}

void Put(const std::string& path, const std::vector<unsigned char>& bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (!bytes.empty()) (void)!write(fd, bytes.data(), bytes.size());
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string dir = EventDir();
    testsupport::EmptyFolder(dir);
    size_t pos = 0;
    std::vector<std::string> names;
    while (pos < size && names.size() < 8) {
        const void* end = std::memchr(data + pos, 0, size - pos);
        if (end == nullptr) return 0;
        size_t length = static_cast<const uint8_t*>(end) - (data + pos);
        if (length == 0) {
            ++pos;
            break;
        }
        names.emplace_back(reinterpret_cast<const char*>(data + pos), length);
        pos += length + 1;
    }
    if (pos + 2 > size) return 0;
    size_t recordLength = data[pos] | (static_cast<size_t>(data[pos + 1]) << 8);
    pos += 2;
    if (recordLength > size - pos) recordLength = size - pos;
    std::vector<unsigned char> record(data + pos, data + pos + recordLength);
    std::vector<unsigned char> payload(data + pos + recordLength, data + size);

    for (const std::string& name : names) {
        for (MarkerKind kind : {MarkerKind::Complete, MarkerKind::TargetAir}) {
            std::string base;
            if (replication_event::ParseMarkerName(name, kind, &base)) {
                // A taken name is the base and the suffix, and the base holds nothing a path
                // or a command could read as more than one plain name.
                if (base + replication_event::MarkerSuffix(kind) != name) abort();
                if (base.find_first_of("/ \n\t;|&<>`!$") != std::string::npos) abort();
            }
        }
        if (name.find('/') == std::string::npos && name != "." && name != ".." && name.size() < 256) {
            Put(dir + name, {});
        }
    }
    for (MarkerKind kind : {MarkerKind::Complete, MarkerKind::TargetAir}) {
        std::vector<replication_event::Marker> markers;
        (void)replication_event::ListMarkers(dir, kind, &markers, nullptr);
        for (const replication_event::Marker& m : markers) {
            if (!replication_event::ParseMarkerName(m.name, kind, nullptr)) abort();
        }
    }

    Put(dir + "set_target.evt", record);
    Put(dir + "set_target.pld", payload);
    std::vector<unsigned char> readRecord;
    std::vector<unsigned char> readPayload;
    if (replication_event::ReadRegularFile(dir + "set_target.evt", replication_event::EVENT_RECORD_SIZE,
                                           &readRecord) != replication_event::ReadOutcome::Ok) {
        readRecord = record;  // longer than a record: the check below must refuse it
    }
    if (replication_event::ReadRegularFile(dir + "set_target.pld", replication_event::MaxPayloadLength(),
                                           &readPayload) != replication_event::ReadOutcome::Ok) {
        readPayload = payload;
    }
    if (replication_event::CheckEventSet(readRecord, readPayload).empty()) {
        uint64_t length = 0;
        uint64_t count = 0;
        std::memcpy(&length, readRecord.data() + 536, sizeof(length));
        std::memcpy(&count, readPayload.data() + 512, sizeof(count));
        if (readRecord.size() != 12608 || length != readPayload.size() ||
            length != replication_event::PayloadLength(count) ||
            std::memchr(readPayload.data(), 0, 512) == nullptr) {
            abort();
        }
        // A checked set has an identity whose digest covers its image definitions.
        replication_event::SetIdentity set = replication_event::IdentifySet("127.0.0.11_L_1", "L", readPayload);
        if (set.imageDigest.size() != 64) abort();
    }
    return 0;
}
