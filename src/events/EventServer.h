// The event spool of one storage server: events kept as files under
// "/Velmora/<disk type>:<host>/events/" (format in EventSpool.h) and delivered to the host's
// event channels, pushed by a monitor thread or pulled one at a time.
//
// Every EventServer of one server name, in this process or another, works on the same files:
// an event added through one is delivered by the monitor of every other. Events are added only
// through event_spool::AddSpoolEvent, which numbers them under a lock that every writer shares.
//
// Delivery: each channel gets every event from its start number on, once and in number order.
// A newly subscribed push channel first receives its backlog from its own thread (after a
// pause); the monitor leaves that channel alone until the backlog is delivered, then takes over.
// A backlog ends no earlier than the number the monitor has reached, also while seq.dat cannot be
// read or shows less, and no reader passes a number it could not look at (a failed directory
// scan): it tries again at its next pass. A record that is there but cannot be read holds the
// readers at its number for the hold-back time (unreadableHoldMs), then they go on past it with
// one ERR record (UnreadableRecordHold.h): one bad block stops no channel for ever.
//
// Locks: m_subscriberLock (subscriber list, each subscribed channel's next number, event
// buffer and handler calls) before m_fileLock (this object's spool reads and writes), never the
// reverse. A handler runs with m_subscriberLock held: it may pull, read payloads and delete
// events, but must not subscribe or unsubscribe channels of the same server.
#ifndef VELMORA_EVENT_SERVER_H
#define VELMORA_EVENT_SERVER_H

#include <atomic>
#include <list>
#include <set>
#include <string>

#include "common/Common.h"
#include "common/SimpleLock.h"
#include "events/UnreadableRecordHold.h"
#include "ost/sts_types.h"

struct stsp_evc_handle_s;
typedef stsp_evc_handle_s* stsp_evc_handle_t;

// The spool's waits, shortened by tests.
struct EventServerTiming {
    std::atomic<int> monitorPeriodMs{100};    // between two delivery passes
    std::atomic<int> backlogDelayMs{1000};    // before a new push channel's backlog is sent
    std::atomic<int> unsubscribePollMs{100};  // between checks that a backlog has ended
    std::atomic<int> unreadableHoldMs{60000}; // readers stay at a record that cannot be read
};
EventServerTiming& GetEventServerTiming();

class EventServer {
public:
    // Makes the spool directory (and seq.dat holding 0 when missing) and starts the monitor.
    // Throws VelmoraException: code 2060026 when the name cannot name a spool directory,
    // -1 ("EventServer create monitor thread failed") when the monitor cannot start.
    explicit EventServer(std::string serverName);
    // Stops and joins the monitor and waits for running backlog deliveries to end.
    ~EventServer();
    EventServer(const EventServer&) = delete;
    EventServer& operator=(const EventServer&) = delete;

    // 0, or 2060001 when the channel is already subscribed.
    int SubscribeEvent(stsp_evc_handle_t channel);
    // 0 once no thread of this object touches the channel any more.
    int UnsubscribeEvent(stsp_evc_handle_t channel);
    // Stores an event (version and number set in the stored copy): 0 or 2060001.
    int AddEvent(sts_event_v11_t event);
    // Stores an event with the payload of its payload-length word: 0 or 2060001.
    int AddEvent(sts_event_v11_t event, void* payload);
    // As above, and *taken receives the number the event was given (0 when none was taken).
    int AddEvent(sts_event_v11_t event, void* payload, sts_evseqno_v11_t* taken);
    // The channel's next readable event: 0, or 2060043 when there is none.
    int GetEvent(stsp_evc_handle_t channel, sts_event_v11_t* event);
    // The event's payload into a buffer of its payload length: 0 or 2060001.
    int GetEventPayload(const sts_event_v11_t* event, void* payload);
    // Removes the event's record and payload files: 0.
    int DelEvent(sts_event_v11_t* event);
    // One delivery pass of the monitor.
    void Refresh();

    const std::string& GetPath() const { return m_evPath; }

private:
    sts_evseqno_v11_t ReadSeqNumber();
    int ReadEvent(sts_evseqno_v11_t n, sts_event_v11_t* event, bool* readableLater = nullptr);
    static void* EventMonitor(void* eventServer);
    static void* PushPastEvent(void* backlog);
    void DeliverBacklog(stsp_evc_handle_t channel);
    bool IsSubscribed(stsp_evc_handle_t channel) const;
    // Removes the events in m_pendingRemovals that no subscribed channel still needs.
    void RemoveDeliveredEvents();
    // Under m_fileLock, after the record of `n` could not be read now: true while the readers
    // stay at `n`, false once they go on past it.
    bool StayAtUnreadable(sts_evseqno_v11_t n);

    std::atomic<bool> m_stop;
    std::string m_evPath;
    SimpleLock m_subscriberLock;
    SimpleLock m_fileLock;
    std::list<stsp_evc_handle_t> m_subscribers;
    // Events a channel with the delete flag received while another channel still had them to
    // come in its backlog: removed once no channel needs them (under m_subscriberLock).
    std::set<sts_evseqno_v11_t> m_pendingRemovals;
    std::string m_seqPath;
    // The next number the monitor delivers; read by pulls and backlogs, which may deliver every
    // number below it although seq.dat cannot be read just then.
    std::atomic<sts_evseqno_v11_t> m_refreshSeq;
    comm_thread_t m_monitorThread;
    std::atomic<int> m_backlogThreads;  // backlog deliveries still running
    UnreadableRecordHold m_unreadable;  // under m_fileLock
};

#endif  // VELMORA_EVENT_SERVER_H
