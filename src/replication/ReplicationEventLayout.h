// The files of one replication event as they travel from the source appliance to the target
// appliance: the event record, the payload and the marker that closes the set. The source media
// server writes them, the target media server reads them back from the "event" directory of the
// target LSU's file system, where anyone with write access to that file system may have changed
// them: the reader checks every length given here before it trusts a byte.
//
// Integers are in host byte order (little-endian on the x86-64 hosts both sides run on).
//
// Payload:
//   0                    char[512]  host of the source storage server, NUL-terminated
//   512                  u64        n, the number of image records
//   520 + 12048 * i      12048      image record i (sts_image_info_v10_t), its LSU name the
//                                   target LSU's
//   520 + 12048 * n      12048      zero
// so a payload of n records is 12568 + 12048 * n bytes long.
//
// Event record: the 12608-byte sts_event_v11_t with flags word 1 (at 528), the payload length
// (at 536), the u32 at 544 set to 1 and the u32 at 548 set to 0.
//
// File names, for source host h, source LSU l and the source spool's sequence number s:
//   on the source LSU:  "<s>.evt", "<s>.pld", "<s>_complete.txt"
//   on the target LSU:  "<h>_<l>_<s>_target.evt", "<h>_<l>_<s>_target.pld", and last the marker
//                       "<h>_<l>_<s>_target_complete.txt" (becomes an event of the target) or
//                       "<h>_<l>_<s>_target_targetair.txt" (the target's pool is imported)
#ifndef VELMORA_REPLICATION_EVENT_LAYOUT_H
#define VELMORA_REPLICATION_EVENT_LAYOUT_H

#include <stddef.h>
#include <stdint.h>

#include "ost/sts_types.h"

namespace replication_event {

// The fixed head of a payload; image records follow it.
struct PayloadHead {
    char sourceServer[512];
    uint64_t imageCount;
};

constexpr size_t SOURCE_SERVER_OFFSET = 0;
constexpr size_t SOURCE_SERVER_SIZE = 512;
constexpr size_t IMAGE_COUNT_OFFSET = 512;
constexpr size_t IMAGE_RECORDS_OFFSET = 520;
constexpr size_t IMAGE_RECORD_SIZE = 12048;
constexpr size_t PAYLOAD_FIXED_SIZE = IMAGE_RECORDS_OFFSET + IMAGE_RECORD_SIZE;  // 12568
constexpr size_t EVENT_RECORD_SIZE = 12608;
constexpr size_t IMAGE_RECORD_LSU_NAME_OFFSET = 6872;

// The payload length the event record gives for n records. The largest count a reader accepts
// keeps this far below any size the reader would refuse to allocate.
constexpr uint64_t MAX_IMAGE_COUNT = 1024;
constexpr uint64_t PayloadLength(uint64_t imageCount)
{
    return PAYLOAD_FIXED_SIZE + IMAGE_RECORD_SIZE * imageCount;
}

// Values of the event record that the source sets.
constexpr uint64_t EVENT_FLAGS = 1;  // after the spool's add has set bit 0
constexpr uint32_t EVENT_WORD_544 = 1;
constexpr uint32_t EVENT_WORD_548 = 0;

// The directory of the LSU's file system that holds event sets: "<mount directory>/event/".
// The name suffixes are those of the product's constant block (TARGET_EVENT_FILE_SUFFIX, ...).
constexpr const char* EVENT_DIRECTORY = "event";

static_assert(offsetof(PayloadHead, sourceServer) == SOURCE_SERVER_OFFSET, "payload server name");
static_assert(sizeof(PayloadHead::sourceServer) == SOURCE_SERVER_SIZE, "payload server name size");
static_assert(offsetof(PayloadHead, imageCount) == IMAGE_COUNT_OFFSET, "payload image count");
static_assert(sizeof(PayloadHead) == IMAGE_RECORDS_OFFSET, "payload image records");
static_assert(sizeof(sts_image_info_v10_t) == IMAGE_RECORD_SIZE, "payload image record size");
static_assert(offsetof(sts_image_info_v10_t, lsu_name) == IMAGE_RECORD_LSU_NAME_OFFSET,
              "image record LSU name");
static_assert(PAYLOAD_FIXED_SIZE == 12568, "payload without records");
static_assert(PayloadLength(1) == 24616, "payload of one record");
static_assert(sizeof(sts_event_v11_t) == EVENT_RECORD_SIZE, "event record size");
static_assert(offsetof(sts_event_v11_t, ev_seqno) == 8, "event sequence number");
static_assert(offsetof(sts_event_v11_t, event_type) == 528, "event flags word");
static_assert(offsetof(sts_event_v11_t, payload_length) == 536, "event payload length");
static_assert(offsetof(sts_event_v11_t, word_544) == 544, "event word 544");
static_assert(offsetof(sts_event_v11_t, word_548) == 548, "event word 548");

}  // namespace replication_event

#endif  // VELMORA_REPLICATION_EVENT_LAYOUT_H
