// The ledger of raised replicated events as it may be found in a spool directory: any bytes
// (a file cut short by a full disk, edited by hand, written by another version). Only lines that
// follow the format and fall within the day count; a set recorded is then found again, and
// forgetting its image removes every line of that LSU that names it.
//
// Input: the ledger's bytes.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../tests/common/RemoveTree.h"
#include "replication/ReplicatedEventLedger.h"

namespace {

const time_t NOW = 1700000000;
const time_t DAY = replication_event::LEDGER_AGE_SECONDS;

std::string SpoolDir()
{
    static std::string dir;
    if (dir.empty()) {
        char pattern[] = "/tmp/replicated_event_ledger_fuzz.XXXXXX";
        dir = std::string(mkdtemp(pattern)) + "/";
        atexit([] { testsupport::RemoveTree(SpoolDir()); });
    }
    return dir;
}

bool IsHex(const std::string& text)
{
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const replication_event::LedgerEntry& entry : replication_event::ParseLedger(text, NOW, DAY)) {
        if (entry.when + DAY < NOW || entry.when > NOW + replication_event::LEDGER_FUTURE_SLACK_SECONDS) abort();
        if (entry.set.imageDigest.size() != 64 || !IsHex(entry.set.imageDigest)) abort();
        if (entry.set.base.empty() || entry.set.lsu.empty() || entry.set.imageKeys.empty()) abort();
        if (entry.set.base.find_first_of(" \t\n") != std::string::npos) abort();
    }

    const std::string dir = SpoolDir();
    std::ofstream(dir + replication_event::LEDGER_FILE_NAME, std::ios::binary | std::ios::trunc) << text;
    std::vector<unsigned char> payload(12568 + 12048, 0);
    payload[512] = 1;  // one image
    const std::string name = "image_of_the_fuzzer";
    std::copy(name.begin(), name.end(), payload.begin() + 520 + 8 + 8);
    replication_event::SetIdentity set = replication_event::IdentifySet("127.0.0.11_L_1", "L", payload);
    (void)replication_event::FindRaisedEvent(dir, set, NOW, DAY);
    if (replication_event::RecordRaisedEvent(dir, set, 7, NOW, DAY) != replication_event::NoteOutcome::Noted) return 0;
    if (replication_event::FindRaisedEvent(dir, set, NOW, DAY) != 7) abort();
    if (!replication_event::ForgetImage(dir, "L", name, NOW, DAY)) return 0;
    std::ifstream in(dir + replication_event::LEDGER_FILE_NAME, std::ios::binary);
    const std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string key = replication_event::ImageKey(name);
    for (const replication_event::LedgerEntry& entry : replication_event::ParseLedger(left, NOW, DAY)) {
        if (entry.set.lsu == "L" && entry.set.imageKeys.find(key) != std::string::npos) abort();
    }
    return 0;
}
