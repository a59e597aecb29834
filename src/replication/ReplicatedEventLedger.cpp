// The ledger of raised replicated events (see ReplicatedEventLedger.h).
#include "replication/ReplicatedEventLedger.h"

#include <errno.h>
#include <sys/stat.h>

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "base/FileReplace.h"
#include "common/Log.h"
#include "replication/ReplicatedEventFiles.h"
#include "replication/ReplicationEventLayout.h"

namespace replication_event {

const char* const LEDGER_FILE_NAME = "replicated_sets.txt";
const char* const LEDGER_LOCK_FILE_NAME = "replicated_sets.lock";

LedgerLock::LedgerLock(const std::string& spoolDirectory) : m_lock(spoolDirectory + LEDGER_LOCK_FILE_NAME, true)
{
}

namespace {

// Far more lines than a day of replication raises; the newest are kept.
const size_t MAX_LEDGER_LINES = 50000;
const size_t IMAGE_DEF_OFFSET = 8;  // of an image record
const size_t IMAGE_DEF_SIZE = sizeof(sts_image_def_v10_t);
const size_t DIGEST_HEX_LENGTH = 64;
const size_t IMAGE_KEY_LENGTH = 16;
const char* const NO_IMAGES = "-";

std::string Hex(const unsigned char* bytes, size_t length)
{
    static const char HEX[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += HEX[bytes[i] >> 4];
        text += HEX[bytes[i] & 0x0f];
    }
    return text;
}

// SHA-256 over the given pieces, hexadecimal; "" when it cannot be computed.
std::string Sha256Hex(const std::vector<std::pair<const unsigned char*, size_t>>& pieces)
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    for (size_t i = 0; ok && i < pieces.size(); ++i) {
        ok = EVP_DigestUpdate(context, pieces[i].first, pieces[i].second) == 1;
    }
    ok = ok && EVP_DigestFinal_ex(context, digest, &length) == 1;
    EVP_MD_CTX_free(context);
    return ok ? Hex(digest, length) : std::string();
}

// The source part of a set name: "<host>_<lsu>" without "_<number>".
std::string SourceOf(const std::string& base)
{
    return base.substr(0, base.rfind('_'));
}

bool Repeats(const LedgerEntry& entry, const SetIdentity& set)
{
    if (entry.set.lsu != set.lsu) {
        return false;
    }
    // Sets without images all share one digest: only their names tell them apart. A name alone
    // says nothing about a set with images: two media servers, or a spool made again, give the
    // same number to sets of different images.
    const bool withImages = set.imageKeys != NO_IMAGES;
    if (withImages != (entry.set.imageKeys != NO_IMAGES)) {
        return false;
    }
    if (!withImages) {
        return entry.set.base == set.base;
    }
    return SourceOf(entry.set.base) == SourceOf(set.base) && entry.set.imageDigest == set.imageDigest;
}

bool ParseDecimal(const std::string& text, unsigned long long* value)
{
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    errno = 0;
    *value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

bool ValidImageKeys(const std::string& keys)
{
    if (keys == NO_IMAGES) {
        return true;
    }
    if (keys.size() % (IMAGE_KEY_LENGTH + 1) != IMAGE_KEY_LENGTH) {
        return false;
    }
    for (size_t i = 0; i < keys.size(); ++i) {
        const bool separator = i % (IMAGE_KEY_LENGTH + 1) == IMAGE_KEY_LENGTH;
        if (separator ? keys[i] != ',' : std::strchr("0123456789abcdef", keys[i]) == nullptr || keys[i] == '\0') {
            return false;
        }
    }
    return true;
}

bool ParseLine(const std::string& line, LedgerEntry* entry)
{
    std::istringstream fields(line);
    std::string when, number, extra;
    if (!(fields >> when >> number >> entry->set.base >> entry->set.lsu >> entry->set.imageDigest >>
          entry->set.imageKeys) ||
        (fields >> extra)) {
        return false;
    }
    unsigned long long seconds = 0;
    unsigned long long n = 0;
    if (!ParseDecimal(when, &seconds) || !ParseDecimal(number, &n) || seconds > static_cast<unsigned long long>(INT64_MAX / 2) ||
        entry->set.imageDigest.size() != DIGEST_HEX_LENGTH ||
        entry->set.imageDigest.find_first_not_of("0123456789abcdef") != std::string::npos ||
        !ValidImageKeys(entry->set.imageKeys)) {
        return false;
    }
    entry->when = static_cast<time_t>(seconds);
    entry->number = n;
    return true;
}

bool HasImage(const LedgerEntry& entry, const std::string& key)
{
    const std::string& keys = entry.set.imageKeys;
    for (size_t at = 0; at + IMAGE_KEY_LENGTH <= keys.size(); at += IMAGE_KEY_LENGTH + 1) {
        if (keys.compare(at, IMAGE_KEY_LENGTH, key) == 0) {
            return true;
        }
    }
    return false;
}

std::string LedgerPath(const std::string& spoolDirectory)
{
    return spoolDirectory + LEDGER_FILE_NAME;
}

// The entries of the ledger that count into *entries (none unless Ok), and how its read went. A
// ledger that is there but cannot be used gets an ERR record.
ReadOutcome ReadLedger(const std::string& spoolDirectory, time_t now, time_t age, std::vector<LedgerEntry>* entries)
{
    entries->clear();
    std::vector<unsigned char> bytes;
    ReadOutcome outcome = ReadRegularFile(LedgerPath(spoolDirectory), MAX_LEDGER_BYTES, &bytes);
    int error = errno;
    if (outcome == ReadOutcome::NotRegular) {
        // The read's refusal also covers an open the system denied (EPERM): only a ledger seen to
        // be a folder, link or special file holds no note; a regular file that could not be
        // opened may hold some.
        struct stat st;
        if (lstat(LedgerPath(spoolDirectory).c_str(), &st) != 0 || S_ISREG(st.st_mode)) {
            outcome = ReadOutcome::Failed;
        }
    }
    if (outcome == ReadOutcome::Ok) {
        *entries = ParseLedger(std::string(bytes.begin(), bytes.end()), now, age);
    } else if (outcome == ReadOutcome::Failed) {
        LOGGER_ERR("The ledger of replicated events %s cannot be read now, errno %d",
                   LedgerPath(spoolDirectory).c_str(), error);
    } else if (outcome != ReadOutcome::Missing) {
        LOGGER_ERR("The ledger of replicated events %s is no regular file or too large; its notes count for "
                   "nothing, so repeated sets are not recognised", LedgerPath(spoolDirectory).c_str());
    }
    return outcome;
}

std::string LedgerLine(const LedgerEntry& entry)
{
    return std::to_string(static_cast<unsigned long long>(entry.when)) + " " +
           std::to_string(static_cast<unsigned long long>(entry.number)) + " " + entry.set.base + " " +
           entry.set.lsu + " " + entry.set.imageDigest + " " + entry.set.imageKeys + "\n";
}

// Replaces the ledger with the newest of `entries` that its reader takes: at most
// MAX_LEDGER_LINES lines and MAX_LEDGER_BYTES bytes (a ledger over that would read as empty and
// lose every note). Older notes that do not fit are dropped (WARN record).
bool WriteLedger(const std::string& spoolDirectory, const std::vector<LedgerEntry>& entries)
{
    std::vector<std::string> kept;
    size_t bytes = 0;
    for (size_t i = entries.size(); i-- > 0 && kept.size() < MAX_LEDGER_LINES;) {
        std::string line = LedgerLine(entries[i]);
        if (bytes + line.size() > MAX_LEDGER_BYTES) {
            break;
        }
        bytes += line.size();
        kept.push_back(std::move(line));
    }
    if (kept.size() < entries.size()) {
        LOGGER_WARN("The ledger of replicated events %s keeps its newest %d notes; %d older ones are dropped",
                    LedgerPath(spoolDirectory).c_str(), static_cast<int>(kept.size()),
                    static_cast<int>(entries.size() - kept.size()));
    }
    std::string text;
    text.reserve(bytes);
    for (size_t i = kept.size(); i-- > 0;) {
        text += kept[i];
    }
    return velmora::ReplaceFileWhole(LedgerPath(spoolDirectory), text.data(), text.size());
}

}  // namespace

std::string Sha256Hex(const std::string& bytes)
{
    return Sha256Hex({{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}});
}

std::string ImageKey(const std::string& imageName)
{
    return Sha256Hex(imageName).substr(0, IMAGE_KEY_LENGTH);
}

SetIdentity IdentifySet(const std::string& base, const std::string& lsu, const std::vector<unsigned char>& payload)
{
    SetIdentity set;
    set.base = base;
    set.lsu = lsu;
    uint64_t count = 0;
    std::memcpy(&count, payload.data() + IMAGE_COUNT_OFFSET, sizeof(count));
    std::vector<std::pair<const unsigned char*, size_t>> definitions;
    std::string keys;
    for (uint64_t i = 0; i < count; ++i) {
        const unsigned char* definition = payload.data() + IMAGE_RECORDS_OFFSET + IMAGE_RECORD_SIZE * i + IMAGE_DEF_OFFSET;
        definitions.emplace_back(definition, IMAGE_DEF_SIZE);
        const char* name = reinterpret_cast<const char*>(definition) + offsetof(sts_image_def_v10_t, image_name);
        keys += (keys.empty() ? "" : ",") + ImageKey(std::string(name, strnlen(name, sizeof(sts_image_def_v10_t::image_name))));
    }
    set.imageDigest = Sha256Hex(definitions);  // "": the set is told apart by its name only
    set.imageKeys = keys.empty() ? NO_IMAGES : keys;
    return set;
}

std::vector<LedgerEntry> ParseLedger(const std::string& text, time_t now, time_t age)
{
    std::vector<LedgerEntry> entries;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        LedgerEntry entry;
        // An overlong line is skipped whole, without copying it.
        if (end - start <= MAX_LEDGER_LINE_BYTES && ParseLine(text.substr(start, end - start), &entry) &&
            entry.when + age >= now && entry.when <= now + LEDGER_FUTURE_SLACK_SECONDS) {
            entries.push_back(entry);
        }
        start = end + 1;
    }
    return entries;
}

std::optional<sts_evseqno_v11_t> FindRaisedEvent(const std::string& spoolDirectory, const SetIdentity& set,
                                                 time_t now, time_t age)
{
    std::vector<LedgerEntry> entries;
    if (ReadLedger(spoolDirectory, now, age, &entries) == ReadOutcome::Failed) {
        return std::nullopt;  // its notes are unknown, not absent
    }
    sts_evseqno_v11_t found = 0;
    for (const LedgerEntry& entry : entries) {
        if (Repeats(entry, set)) {
            found = entry.number;
        }
    }
    return found;
}

NoteOutcome RecordRaisedEvent(const std::string& spoolDirectory, const SetIdentity& set, sts_evseqno_v11_t n,
                              time_t now, time_t age)
{
    if (set.imageDigest.size() != DIGEST_HEX_LENGTH) {
        LOGGER_ERR("Event %llu of set %s is not remembered: its images have no digest",
                   static_cast<unsigned long long>(n), set.base.c_str());
        return NoteOutcome::NotWritten;
    }
    std::vector<LedgerEntry> entries;
    if (ReadLedger(spoolDirectory, now, age, &entries) == ReadOutcome::Failed) {
        // Rewritten from nothing, it would lose every other note.
        LOGGER_ERR("Event %llu of set %s is not noted: the ledger of replicated events %s cannot be read",
                   static_cast<unsigned long long>(n), set.base.c_str(), LedgerPath(spoolDirectory).c_str());
        return NoteOutcome::NotWritten;
    }
    LedgerEntry added;
    added.when = now;
    added.number = n;
    added.set = set;
    entries.push_back(added);
    if (!WriteLedger(spoolDirectory, entries)) {
        LOGGER_ERR("The ledger of replicated events %s cannot be written, errno %d; a repeat of set %s "
                   "would raise a second event", LedgerPath(spoolDirectory).c_str(), errno, set.base.c_str());
        return NoteOutcome::MayStand;
    }
    return NoteOutcome::Noted;
}

bool ForgetEvent(const std::string& spoolDirectory, sts_evseqno_v11_t n, time_t now, time_t age)
{
    std::vector<LedgerEntry> entries;
    const ReadOutcome outcome = ReadLedger(spoolDirectory, now, age, &entries);
    if (outcome == ReadOutcome::Failed) {
        return false;  // a note that cannot be read cannot be known gone
    }
    if (outcome != ReadOutcome::Ok) {
        // Missing, no regular file, or over its limit: no note stands in it that a look-up would
        // count (a rewrite that had landed would have left a regular file within the limit).
        return true;
    }
    std::vector<LedgerEntry> kept;
    for (const LedgerEntry& entry : entries) {
        if (entry.number != n) {
            kept.push_back(entry);
        }
    }
    if (kept.size() == entries.size()) {
        return true;
    }
    if (!WriteLedger(spoolDirectory, kept)) {
        LOGGER_ERR("The ledger of replicated events %s cannot be written, errno %d; the note of event %llu, which "
                   "never showed, stays", LedgerPath(spoolDirectory).c_str(), errno, static_cast<unsigned long long>(n));
        return false;
    }
    return true;
}

bool ForgetImage(const std::string& spoolDirectory, const std::string& lsu, const std::string& imageName,
                 time_t now, time_t age)
{
    const std::string key = ImageKey(imageName);
    std::vector<LedgerEntry> entries;
    if (ReadLedger(spoolDirectory, now, age, &entries) == ReadOutcome::Failed) {
        LOGGER_ERR("The events of image %s in %s cannot be forgotten; a new copy of it may raise no event",
                   imageName.c_str(), lsu.c_str());
        return false;
    }
    std::vector<LedgerEntry> kept;
    for (const LedgerEntry& entry : entries) {
        if (entry.set.lsu != lsu || !HasImage(entry, key)) {
            kept.push_back(entry);
        }
    }
    if (kept.size() == entries.size()) {
        return true;
    }
    if (!WriteLedger(spoolDirectory, kept)) {
        LOGGER_ERR("The ledger of replicated events %s cannot be written, errno %d; a new copy of image %s "
                   "may raise no event", LedgerPath(spoolDirectory).c_str(), errno, imageName.c_str());
        return false;
    }
    return true;
}

}  // namespace replication_event
