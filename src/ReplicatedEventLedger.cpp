// The ledger of raised replicated events (see ReplicatedEventLedger.h).
#include "ReplicatedEventLedger.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "Log.h"
#include "ReplicatedEventFiles.h"
#include "ReplicationEventLayout.h"
#include "WholeIo.h"

namespace replication_event {

// Defined here so that other code can name the ledger file.
const char* const LEDGER_FILE_NAME = "replicated_sets.txt";

namespace {

// Far more lines than a day of replication raises; the newest are kept.
const size_t MAX_LEDGER_LINES = 50000;
// A ledger larger than this reads as TooLarge; it is then logged as unreadable and treated as
// having no entries.
const size_t MAX_LEDGER_BYTES = 16 * 1024 * 1024;
// The offset of the image definition inside one image record.
const size_t IMAGE_DEF_OFFSET = 8;  // of an image record
const size_t IMAGE_DEF_SIZE = sizeof(sts_image_def_v10_t);
// A SHA-256 digest is 32 bytes, which is 64 hexadecimal characters.
const size_t DIGEST_HEX_LENGTH = 64;

// One parsed line of the ledger.
struct Entry {
    time_t when = 0;
    sts_evseqno_v11_t number = 0;
    SetIdentity set;
};

// The source part of a set name: "<host>_<lsu>" without "_<number>".
std::string SourceOf(const std::string& base)
{
    return base.substr(0, base.rfind('_'));
}

bool Repeats(const Entry& entry, const SetIdentity& set)
{
    // Both kinds of repeat require the same LSU.
    if (entry.set.lsu != set.lsu) {
        return false;
    }
    // Every parsed ledger line has a 64-character digest, so a set with an empty digest can match
    // only by name.
    return entry.set.base == set.base ||
           (SourceOf(entry.set.base) == SourceOf(set.base) && entry.set.imageDigest == set.imageDigest);
}

bool ParseDecimal(const std::string& text, unsigned long long* value)
{
    // At most 20 digits are allowed. strtoull then reports ERANGE through errno for values above
    // the 64-bit range, which is why errno is cleared first.
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    errno = 0;
    *value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

bool ParseLine(const std::string& line, Entry* entry)
{
    std::istringstream fields(line);
    std::string when, number, extra;
    // A line must have exactly five fields; a sixth field rejects it.
    if (!(fields >> when >> number >> entry->set.base >> entry->set.lsu >> entry->set.imageDigest) ||
        (fields >> extra)) {
        return false;
    }
    unsigned long long seconds = 0;
    unsigned long long n = 0;
    if (!ParseDecimal(when, &seconds) || !ParseDecimal(number, &n) ||
        entry->set.imageDigest.size() != DIGEST_HEX_LENGTH) {
        return false;
    }
    entry->when = static_cast<time_t>(seconds);
    entry->number = n;
    return true;
}

std::string LedgerPath(const std::string& spoolDirectory)
{
    return spoolDirectory + LEDGER_FILE_NAME;
}

// The entries of the ledger that are at most `age` seconds older than `now`, oldest first; a
// missing ledger has none.
std::vector<Entry> ReadLedger(const std::string& spoolDirectory, time_t now, time_t age)
{
    std::vector<Entry> entries;
    std::vector<unsigned char> bytes;
    ReadOutcome outcome = ReadRegularFile(LedgerPath(spoolDirectory), MAX_LEDGER_BYTES, &bytes);
    if (outcome != ReadOutcome::Ok) {
        if (outcome != ReadOutcome::Missing) {
            LOGGER_ERR("The ledger of replicated events %s cannot be read; repeated sets are not recognised",
                       LedgerPath(spoolDirectory).c_str());
        }
        return entries;
    }
    std::istringstream lines(std::string(bytes.begin(), bytes.end()));
    std::string line;
    while (std::getline(lines, line)) {
        Entry entry;
        // Example: with now = 100000 and age = 86400, a line with when = 13600 is kept and one
        // with when = 13599 is dropped.
        if (ParseLine(line, &entry) && entry.when + age >= now) {
            entries.push_back(entry);
        }
    }
    return entries;
}

}  // namespace

SetIdentity IdentifySet(const std::string& base, const std::string& lsu, const std::vector<unsigned char>& payload)
{
    SetIdentity set;
    set.base = base;
    set.lsu = lsu;
    uint64_t count = 0;
    // This relies on the payload having passed CheckEventSet, so the count and every record lie
    // within the payload.
    std::memcpy(&count, payload.data() + IMAGE_COUNT_OFFSET, sizeof(count));
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    for (uint64_t i = 0; ok && i < count; ++i) {
        // Record i's definition starts at the records offset, plus i record sizes, plus 8.
        const unsigned char* definition = payload.data() + IMAGE_RECORDS_OFFSET + IMAGE_RECORD_SIZE * i + IMAGE_DEF_OFFSET;
        ok = EVP_DigestUpdate(context, definition, IMAGE_DEF_SIZE) == 1;
    }
    ok = ok && EVP_DigestFinal_ex(context, digest, &length) == 1;
    EVP_MD_CTX_free(context);
    if (!ok) {
        return set;  // no digest: the set is told apart by its name only
    }
    static const char HEX[] = "0123456789abcdef";
    // Each digest byte becomes two lower-case hex characters, high nibble first.
    for (unsigned int i = 0; i < length; ++i) {
        set.imageDigest += HEX[digest[i] >> 4];
        set.imageDigest += HEX[digest[i] & 0x0f];
    }
    return set;
}

sts_evseqno_v11_t FindRaisedEvent(const std::string& spoolDirectory, const SetIdentity& set, time_t now, time_t age)
{
    // Entries come oldest first and the loop keeps the last match, so the newest raised event
    // wins; 0 is returned when nothing matches.
    sts_evseqno_v11_t found = 0;
    for (const Entry& entry : ReadLedger(spoolDirectory, now, age)) {
        if (Repeats(entry, set)) {
            found = entry.number;
        }
    }
    return found;
}

bool RecordRaisedEvent(const std::string& spoolDirectory, const SetIdentity& set, sts_evseqno_v11_t n,
                       time_t now, time_t age)
{
    // A set without a digest is not written, because ParseLine would reject that line when the
    // ledger is read back.
    if (set.imageDigest.size() != DIGEST_HEX_LENGTH) {
        LOGGER_ERR("Event %llu of set %s is not remembered: its images have no digest",
                   static_cast<unsigned long long>(n), set.base.c_str());
        return false;
    }
    std::vector<Entry> entries = ReadLedger(spoolDirectory, now, age);
    Entry added;
    added.when = now;
    added.number = n;
    added.set = set;
    entries.push_back(added);
    // Only the newest MAX_LEDGER_LINES are kept. For example, 50001 entries give first = 1.
    size_t first = entries.size() > MAX_LEDGER_LINES ? entries.size() - MAX_LEDGER_LINES : 0;
    std::string text;
    for (size_t i = first; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        text += std::to_string(static_cast<unsigned long long>(entry.when)) + " " +
                std::to_string(static_cast<unsigned long long>(entry.number)) + " " + entry.set.base + " " +
                entry.set.lsu + " " + entry.set.imageDigest + "\n";
    }
    const std::string path = LedgerPath(spoolDirectory);
    const std::string temporary = path + ".tmp";
    // The temporary file is created owner-only. O_TRUNC clears anything left by an earlier failed
    // rewrite, and O_NOFOLLOW refuses a symlink in its place.
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    // fsync puts the data on disk before the rename makes it the ledger.
    bool ok = fd >= 0 && ost_common::PwriteWhole(fd, text.data(), text.size(), 0) && fsync(fd) == 0;
    if (fd >= 0 && close(fd) != 0) {
        ok = false;
    }
    // The rename replaces the ledger in one step, so a reader sees either the old file or the new
    // one.
    if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
    }
    // The logged errno comes from whichever step failed last.
    if (!ok) {
        LOGGER_ERR("The ledger of replicated events %s cannot be written, errno %d; a repeat of set %s "
                   "would raise a second event", path.c_str(), errno, set.base.c_str());
        (void)unlink(temporary.c_str());
    }
    return ok;
}

}  // namespace replication_event
