/*
 * Remembers, for each record number whose record could not be read, when its current run of failed
 * reads began and whether the readers have already gone past it. StayAt is called at each failed
 * read and answers whether to stay at the number. ReadWhole is called after a whole read and ends
 * the run, so the next failure starts a new hold-back. The map holds at most MAX_REMEMBERED
 * numbers.
 */
#include "events/UnreadableRecordHold.h"

#include "common/Log.h"

bool UnreadableRecordHold::StayAt(sts_evseqno_v11_t n, const std::string& path,
                                  std::chrono::steady_clock::time_point now, std::chrono::milliseconds holdBack)
{
    auto found = m_held.find(n);
    if (found == m_held.end()) {
        // The map is ordered by number, so begin() is the lowest one. If that number fails again,
        // it starts a new hold-back and gets a new WARN.
        if (m_held.size() >= MAX_REMEMBERED) {
            m_held.erase(m_held.begin());
        }
        found = m_held.emplace(n, Held{now, false}).first;
        LOGGER_WARN("Event record %s cannot be read now (event %llu); delivery stays at it for up to %lld ms",
                    path.c_str(), static_cast<unsigned long long>(n), static_cast<long long>(holdBack.count()));
    }
    Held& held = found->second;
    if (held.passed) {
        return false;
    }
    // Example: with holdBack 5000 ms and the first failure at t=0, every call before t=5000 ms
    // answers true. The first call at or after 5000 ms sets passed and writes the one ERR, and
    // every later call returns false at once.
    if (now - held.since < holdBack) {
        return true;
    }
    held.passed = true;
    LOGGER_ERR("Event %llu is not delivered: its record stays unreadable at %s; delivery goes on past it",
               static_cast<unsigned long long>(n), path.c_str());
    return false;
}

void UnreadableRecordHold::ReadWhole(sts_evseqno_v11_t n)
{
    // This skips the look-up in the usual case, where nothing is held.
    if (!m_held.empty()) {
        (void)m_held.erase(n);
    }
}
