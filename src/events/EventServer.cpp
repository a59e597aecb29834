// The event spool of one storage server (see EventServer.h).
#include "events/EventServer.h"

#include <chrono>

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "events/EventSpool.h"
#include "events/ServerEventCalls.h"
#include "common/Log.h"
#include "common/VelmoraException.h"
#include "fenlock.h"
#include "ost/sts_status.h"
#include "ost/stsp_handles.h"

namespace {

const sts_uint64_t EVENT_STATUS = 2;       // type bit of an asynchronous operation's status
const int32_t CHANNEL_DELETE_FLAG = 1;     // delete the event once delivered

// A channel's `pushing` word is written by the backlog thread and read by others without a lock.
int32_t Pushing(const stsp_evc_handle_s* channel)
{
    return __atomic_load_n(&channel->pushing, __ATOMIC_ACQUIRE);
}

void SetPushing(stsp_evc_handle_s* channel, int32_t value)
{
    __atomic_store_n(&channel->pushing, value, __ATOMIC_RELEASE);
}

// Writes "<disk type>:<host>" of the channel's storage server into the record's server name.
void WriteServerName(stsp_evc_handle_s* channel, sts_event_v11_t* event)
{
    if (channel->server_handle == nullptr || channel->server_handle->server == nullptr) {
        return;
    }
    std::string name;
    if (!GetServerEventCalls().serverName(channel->server_handle->server, name)) {
        return;
    }
    (void)strncpy_s(event->server_name, sizeof(event->server_name), name.c_str(),
                    sizeof(event->server_name));
}

// What a backlog thread needs: its spool object and its channel.
struct Backlog {
    EventServer* server;
    stsp_evc_handle_s* channel;
};

}  // namespace

EventServerTiming& GetEventServerTiming()
{
    static EventServerTiming timing;
    return timing;
}

EventServer::EventServer(std::string serverName)
    : m_stop(false), m_refreshSeq(0), m_monitorThread(0), m_backlogThreads(0)
{
    LOGGER_DBG("EventServer, %s", serverName.c_str());
    // The name becomes a directory: CommGenStorePath refuses any name that could leave
    // /Velmora/ before it makes a directory.
    m_evPath = ost_common::CommGenStorePath(serverName, "events");
    if (m_evPath.empty()) {
        throw VelmoraException("EventServer spool path refused or not made", STS_ESERVER);
    }
    m_seqPath = m_evPath + event_spool::SEQ_FILE_NAME;
    event_spool::EnsureSeqFile(m_evPath);
    if (ost_common::CommThreadCreate(EventMonitor, this, &m_monitorThread) != 0) {
        throw VelmoraException("EventServer create monitor thread failed");
    }
}

EventServer::~EventServer()
{
    m_stop.store(true);
    ost_common::CommThreadWait(m_monitorThread);
    // Backlog threads are detached; they use this object until they end.
    while (m_backlogThreads.load() != 0) {
        ost_common::CommSleep(10);
    }
}

void* EventServer::EventMonitor(void* eventServer)
{
    EventServer* self = static_cast<EventServer*>(eventServer);
    while (!self->m_stop.load()) {
        try {
            self->Refresh();
        } catch (...) {
            LOGGER_ERR("EventServer monitor pass failed");
        }
        int period = GetEventServerTiming().monitorPeriodMs.load();
        // Sleep in short steps so that a stop is seen soon.
        for (int slept = 0; slept < period && !self->m_stop.load(); slept += 10) {
            ost_common::CommSleep(std::min(10, period - slept));
        }
    }
    return nullptr;
}

sts_evseqno_v11_t EventServer::ReadSeqNumber()
{
    return event_spool::ReadSeqNumber(m_evPath);
}

int EventServer::ReadEvent(sts_evseqno_v11_t n, sts_event_v11_t* event, bool* readableLater)
{
    return event_spool::ReadEvent(m_evPath, n, event, readableLater);
}

bool EventServer::IsSubscribed(stsp_evc_handle_t channel) const
{
    return std::find(m_subscribers.begin(), m_subscribers.end(), channel) != m_subscribers.end();
}

int EventServer::SubscribeEvent(stsp_evc_handle_t channel)
{
    LOGGER_DBG("SubscribeEvent");
    SimpleLockGuard guard(m_subscriberLock);
    if (IsSubscribed(channel)) {
        return STS_EINVAL;
    }
    m_subscribers.push_back(channel);
    SetPushing(channel, 1);
    Backlog* backlog = new Backlog{this, channel};
    m_backlogThreads.fetch_add(1);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, PushPastEvent, backlog) != 0) {
        LOGGER_ERR("SubscribeEvent create backlog thread failed");
        m_backlogThreads.fetch_sub(1);
        delete backlog;
        SetPushing(channel, 0);  // the monitor delivers to it from now on
        return STS_EOK;
    }
    pthread_detach(thread);
    return STS_EOK;
}

int EventServer::UnsubscribeEvent(stsp_evc_handle_t channel)
{
    {
        SimpleLockGuard guard(m_subscriberLock);
        m_subscribers.remove(channel);
    }
    int poll = GetEventServerTiming().unsubscribePollMs.load();
    while (Pushing(channel) != 0) {
        ost_common::CommSleep(poll);
    }
    return STS_EOK;
}

void* EventServer::PushPastEvent(void* arg)
{
    Backlog* backlog = static_cast<Backlog*>(arg);
    EventServer* self = backlog->server;
    stsp_evc_handle_s* channel = backlog->channel;
    delete backlog;
    try {
        LOGGER_DBG("PushPastEvent");
        ost_common::CommSleep(GetEventServerTiming().backlogDelayMs.load());
        self->DeliverBacklog(channel);
    } catch (...) {
        LOGGER_ERR("PushPastEvent failed");
        SetPushing(channel, 0);
    }
    self->m_backlogThreads.fetch_sub(1);
    return nullptr;
}

// Delivers the channel's events up to the last one. The flag is cleared in the same hold of
// the subscriber lock in which no further event was found, so the monitor, which delivers under
// that lock too, takes over exactly after the last event the backlog delivered.
//
// A backlog that stops below the monitor's position (a record there that could not be read now,
// a folder scan that failed) keeps the flag and tries again after a pause: the monitor has passed
// those numbers and would never deliver them to this channel.
void EventServer::DeliverBacklog(stsp_evc_handle_t channel)
{
    for (;;) {
        {
            SimpleLockGuard guard(m_subscriberLock);
            if (!IsSubscribed(channel)) {
                SetPushing(channel, 0);
                return;
            }
            int rc;
            StorageServer* server =
                channel->server_handle != nullptr ? channel->server_handle->server : nullptr;
            if (server != nullptr) {
                rc = GetServerEventCalls().getEvent(server, channel, channel->event_buffer);
            } else {
                rc = GetEvent(channel, channel->event_buffer);
            }
            if (rc == STS_EOK) {
                channel->handler(channel->event_buffer);
                continue;
            }
            if (channel->next_seqno >= m_refreshSeq.load() || m_stop.load()) {
                SetPushing(channel, 0);
                return;
            }
        }
        ost_common::CommSleep(GetEventServerTiming().monitorPeriodMs.load());
    }
}

int EventServer::AddEvent(sts_event_v11_t event)
{
    LOGGER_DBG("AddEvent");
    SimpleLockGuard guard(m_fileLock);
    return event_spool::AddSpoolEvent(m_evPath, &event, nullptr, nullptr);
}

int EventServer::AddEvent(sts_event_v11_t event, void* payload)
{
    return AddEvent(event, payload, nullptr);
}

int EventServer::AddEvent(sts_event_v11_t event, void* payload, sts_evseqno_v11_t* taken)
{
    if (payload == nullptr) {
        if (taken != nullptr) {
            *taken = 0;
        }
        LOGGER_DBG("AddEvent");
        SimpleLockGuard guard(m_fileLock);
        sts_evseqno_v11_t n = 0;
        int rc = event_spool::AddSpoolEvent(m_evPath, &event, nullptr, &n);
        if (taken != nullptr) {
            *taken = n;
        }
        return rc;
    }
    LOGGER_DBG("AddEvent payload");
    SimpleLockGuard guard(m_fileLock);
    return event_spool::AddSpoolEvent(m_evPath, &event, payload, taken);
}

int EventServer::GetEvent(stsp_evc_handle_t channel, sts_event_v11_t* event)
{
    SimpleLockGuard guard(m_fileLock);
    // Every number the monitor has passed was shown by seq.dat: a channel may have it even while
    // seq.dat cannot be read or was set back (a backlog that stopped there would end before
    // events the monitor will not deliver again).
    const sts_evseqno_v11_t passed = m_refreshSeq.load();
    const sts_evseqno_v11_t last = std::max(ReadSeqNumber(), passed > 0 ? passed - 1 : 0);
    LOGGER_DBG("EventServer::GetEvent, seq,%d", static_cast<int>(last));
    while (channel->next_seqno <= last) {
        sts_evseqno_v11_t n = channel->next_seqno;
        bool readableLater = false;
        if (ReadEvent(n, event, &readableLater) != STS_EOK) {
            // Deleted numbers are passed in one directory scan; a scan that fails moves nothing,
            // and neither does a record that is there but could not be read now.
            sts_evseqno_v11_t next = n;
            if (readableLater) {
                if (StayAtUnreadable(n)) {
                    break;
                }
                channel->next_seqno = n + 1;
                continue;
            }
            if (!event_spool::NextRecordAfter(m_evPath, n, last, &next) || next <= n) {
                break;
            }
            channel->next_seqno = next;
            continue;
        }
        m_unreadable.ReadWhole(n);
        if ((event->event_type & EVENT_STATUS) != 0 && (channel->flags & CHANNEL_DELETE_FLAG) != 0) {
            event_spool::DelEvent(m_evPath, n);
        }
        channel->next_seqno = n + 1;
        return STS_EOK;
    }
    return STS_CODE_NO_EVENTS;
}

int EventServer::GetEventPayload(const sts_event_v11_t* event, void* payload)
{
    LOGGER_DBG("GetEventPayload");
    if ((event->event_type & EVENT_STATUS) != 0 || event->payload_length == 0) {
        return STS_EINVAL;
    }
    SimpleLockGuard guard(m_fileLock);
    return event_spool::ReadEventPayload(m_evPath, event->ev_seqno,
                                         static_cast<size_t>(event->payload_length), payload);
}

int EventServer::DelEvent(sts_event_v11_t* event)
{
    LOGGER_INFO("DelEvent, %d", static_cast<int>(event->ev_seqno));
    SimpleLockGuard guard(m_fileLock);
    event_spool::DelEvent(m_evPath, event->ev_seqno);
    event_spool::DelEventPayload(m_evPath, event->ev_seqno);
    return STS_EOK;
}

void EventServer::Refresh()
{
    sts_evseqno_v11_t last;
    {
        SimpleLockGuard guard(m_fileLock);
        last = ReadSeqNumber();
    }
    sts_event_v11_t record;
    while (m_refreshSeq.load() <= last && !m_stop.load()) {
        sts_evseqno_v11_t n = m_refreshSeq.load();
        int rc;
        bool readableLater = false;
        bool stay = false;
        {
            SimpleLockGuard guard(m_fileLock);
            rc = ReadEvent(n, &record, &readableLater);
            stay = rc != STS_EOK && readableLater && StayAtUnreadable(n);
            if (rc == STS_EOK) {
                m_unreadable.ReadWhole(n);
            }
        }
        if (rc != STS_EOK) {
            if (readableLater) {
                if (stay) {
                    break;  // the next pass looks again
                }
                m_refreshSeq.store(n + 1);
                continue;
            }
            sts_evseqno_v11_t next = n;
            if (!event_spool::NextRecordAfter(m_evPath, n, last, &next) || next <= n) {
                break;  // the next pass looks again
            }
            m_refreshSeq.store(next);
            continue;
        }
        bool remove = false;
        bool stillWanted = false;  // a channel still sending its backlog has not had it yet
        {
            SimpleLockGuard guard(m_subscriberLock);
            for (stsp_evc_handle_s* channel : m_subscribers) {
                if (channel->next_seqno > n) {
                    continue;
                }
                if (Pushing(channel) != 0) {
                    stillWanted = true;
                    continue;
                }
                int copied = memcpy_s(channel->event_buffer, sizeof(sts_event_v11_t), &record,
                                      sizeof(sts_event_v11_t));
                if (copied != 0) {
                    LOGGER_ERR("Call memcpy_s failed, ret = %d.", copied);
                    return;  // the next pass tries the same number again
                }
                channel->next_seqno = n + 1;
                if ((channel->flags & CHANNEL_DELETE_FLAG) != 0) {
                    remove = true;
                }
                WriteServerName(channel, channel->event_buffer);
                channel->handler(channel->event_buffer);
            }
            // Moved on in the same hold in which the channels had n: a backlog that ends now
            // (GetEvent reads the position) delivers every number below it itself.
            m_refreshSeq.store(n + 1);
        }
        if (remove && !stillWanted) {
            SimpleLockGuard guard(m_fileLock);
            event_spool::DelEvent(m_evPath, n);
        } else if (remove) {
            SimpleLockGuard guard(m_subscriberLock);
            m_pendingRemovals.insert(n);
        }
    }
    RemoveDeliveredEvents();
}

bool EventServer::StayAtUnreadable(sts_evseqno_v11_t n)
{
    return m_unreadable.StayAt(n, event_spool::RecordPath(m_evPath, n), std::chrono::steady_clock::now(),
                               std::chrono::milliseconds(GetEventServerTiming().unreadableHoldMs.load()));
}

void EventServer::RemoveDeliveredEvents()
{
    std::vector<sts_evseqno_v11_t> removable;
    {
        SimpleLockGuard guard(m_subscriberLock);
        for (auto it = m_pendingRemovals.begin(); it != m_pendingRemovals.end();) {
            sts_evseqno_v11_t n = *it;
            bool needed = std::any_of(m_subscribers.begin(), m_subscribers.end(),
                                      [n](stsp_evc_handle_s* channel) { return channel->next_seqno <= n; });
            if (needed) {
                ++it;
                continue;
            }
            removable.push_back(n);
            it = m_pendingRemovals.erase(it);
        }
    }
    if (removable.empty()) {
        return;
    }
    SimpleLockGuard guard(m_fileLock);
    for (sts_evseqno_v11_t n : removable) {
        event_spool::DelEvent(m_evPath, n);
    }
}
