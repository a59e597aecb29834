// Event spool files as another program may leave them: a sequence file of any length, a file of
// any name in the spool directory, a record of any content and its payload. The readers must
// take them without reading past a buffer, without looping for ever and without taking a
// damaged sequence file for a number; a writer never gives out a number that is on disk or
// below the high-water mark, and passes over a stray number far beyond them.
//
// Input: byte 0 = length of the sequence file (mod 16), those bytes; then one byte = length of
// a file name (mod 32), the name; the rest is that file's content (a record is its first 12608
// bytes, the payload file of the same number gets what follows).
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/common/RemoveTree.h"
#include "events/EventSpool.h"

namespace {

std::string SpoolDir()
{
    static std::string dir;
    if (dir.empty()) {
        char pattern[] = "/tmp/event_spool_fuzz.XXXXXX";
        dir = std::string(mkdtemp(pattern)) + "/";
        atexit([] { testsupport::RemoveTree(SpoolDir()); });
    }
    return dir;
}

void Put(const std::string& path, const uint8_t* data, size_t size)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string dir = SpoolDir();
    testsupport::EmptyFolder(dir);
    size_t pos = 0;
    if (pos >= size) return 0;
    size_t seqLength = data[pos++] % 16;
    if (pos + seqLength > size) return 0;
    Put(event_spool::SeqPath(dir), data + pos, seqLength);
    pos += seqLength;
    if (pos >= size) return 0;
    size_t nameLength = data[pos++] % 32;
    if (pos + nameLength > size) return 0;
    std::string name(reinterpret_cast<const char*>(data + pos), nameLength);
    pos += nameLength;
    sts_evseqno_v11_t named = 0;
    bool isRecord = event_spool::ParseRecordName(name, &named);
    if (name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
        name != "." && name != ".." && !name.empty()) {
        size_t recordBytes = std::min(size - pos, sizeof(sts_event_v11_t));
        Put(dir + name, data + pos, recordBytes);
        if (isRecord) {
            Put(event_spool::PayloadPath(dir, named), data + pos + recordBytes,
                size - pos - recordBytes);
        }
    }

    // A reader's walk, as a pull channel makes it from number 0.
    sts_evseqno_v11_t last = event_spool::ReadSeqNumber(dir);
    sts_evseqno_v11_t next = 0;
    sts_event_v11_t event;
    int steps = 0;
    while (next <= last && next != UINT64_MAX) {
        if (++steps > 64) abort();  // a gap must be passed in one scan, not number by number
        if (event_spool::ReadEvent(dir, next, &event) != 0) {
            sts_evseqno_v11_t after = next;
            if (!event_spool::NextRecordAfter(dir, next, last, &after) || after <= next) break;  // stays there
            if (after > last + 1) abort();
            next = after;
            continue;
        }
        if (event.payload_length > 0 && event.payload_length <= (1u << 20)) {
            std::vector<char> payload(event.payload_length);
            (void)event_spool::ReadEventPayload(dir, event.ev_seqno, payload.size(), payload.data());
        }
        next += 1;
    }

    // A writer never takes a damaged sequence file for 0, and stores the number after the last
    // one in use: the sequence file's, the high-water mark's, or that of a record or payload on
    // disk when higher and not a stray far beyond them.
    // A mark far beyond seq.dat, or a seq.dat far beyond the mark, is a stray.
    sts_evseqno_v11_t known = last;
    const std::string highPrefix = "seq.high.";
    const std::string digits = name.compare(0, highPrefix.size(), highPrefix) == 0 ? name.substr(highPrefix.size()) : "";
    sts_evseqno_v11_t high = 0;
    auto beyond = [](sts_evseqno_v11_t n) {
        return n > UINT64_MAX - event_spool::STRAY_NUMBER_DISTANCE ? UINT64_MAX : n + event_spool::STRAY_NUMBER_DISTANCE;
    };
    if (!digits.empty() && event_spool::ParseRecordName(digits + ".evt", &high)) {
        if (last != 0 && high > beyond(last)) {
            high = 0;
        } else if (high != 0 && last > beyond(high)) {
            known = 0;
        }
        known = std::max(known, high);
    }
    sts_evseqno_v11_t planted = 0;
    const std::string payloadSuffix = ".pld";
    if (isRecord) {
        planted = named;
    } else if (name.size() > payloadSuffix.size() &&
               name.compare(name.size() - payloadSuffix.size(), payloadSuffix.size(), payloadSuffix) == 0 &&
               event_spool::ParseRecordName(name.substr(0, name.size() - payloadSuffix.size()) + ".evt", &planted)) {
        // a payload file's number is in use as well
    }
    const bool stray = known <= UINT64_MAX - event_spool::STRAY_NUMBER_DISTANCE &&
                       planted > known + event_spool::STRAY_NUMBER_DISTANCE;
    sts_evseqno_v11_t inUse = planted > known && !stray ? planted : known;
    std::memset(&event, 0, sizeof(event));
    sts_evseqno_v11_t taken = 0;
    int rc = event_spool::AddSpoolEvent(dir, &event, nullptr, &taken);
    if (rc == 0 && (inUse >= UINT64_MAX - 1 || taken != inUse + 1)) abort();
    if (rc == 0 && event_spool::ReadSeqNumber(dir) != taken) abort();
    return 0;
}
