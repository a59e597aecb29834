// Readers of a spool whose numbering went far beyond where they start (a sequence file set
// ahead, accepted by the writers) still reach its events.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "events/EventServer.h"
#include "events/EventSpool.h"
#include "ost/sts_status.h"
#include "ost/stsp_handles.h"

namespace {

const std::string kServer = "Velmora:127.0.0.1";
const std::string kSpool = "/Velmora/Velmora:127.0.0.1/events/";

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
std::string SeqBytes(uint64_t n) { return std::string(reinterpret_cast<const char*>(&n), 8); }

sts_event_v11_t MakeEvent(uint64_t type, const std::string& tag) {
  sts_event_v11_t ev;
  std::memset(&ev, 0, sizeof(ev));
  ev.event_type = type;
  std::snprintf(ev.op_name.op_name, sizeof(ev.op_name.op_name), "%s", tag.c_str());
  return ev;
}

std::mutex g_lock;
std::vector<uint64_t> g_numbers;
void Record(sts_event_v11_t* ev) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_numbers.push_back(ev->ev_seqno);
}

struct Channel {
  sts_event_v11_t buffer;
  stsp_evc_handle_s handle;
  Channel(int32_t flags, uint64_t start) {
    std::memset(&buffer, 0, sizeof(buffer));
    handle.server_handle = nullptr;
    handle.flags = flags;
    handle.mode = 1;
    handle.pushing = 0;
    handle.next_seqno = start;
    handle.handler = Record;
    handle.event_buffer = &buffer;
  }
};

// seq.dat set ahead by a damage the writers accept (within the stray distance of the mark): the
// numbering goes on beyond 2^32. A reader that starts low (a new pull channel, the monitor of
// a new process, which starts at 0) must still reach the events added since.
TEST(EventSpoolFarNumbers, SpoolNumberedBeyondTheStrayDistanceIsStillRead) {
  {
    EventServer first(kServer);
    for (int i = 1; i <= 5; ++i) ASSERT_EQ(first.AddEvent(MakeEvent(1, "old")), STS_EOK);
  }
  for (int i = 1; i <= 5; ++i) event_spool::DelEvent(kSpool, i);  // delivered and removed
  const uint64_t ahead = 5 + event_spool::STRAY_NUMBER_DISTANCE;  // accepted: not beyond the bound
  WriteFile(kSpool + "seq.dat", SeqBytes(ahead));
  EventServer spool(kServer);
  sts_evseqno_v11_t taken = 0;
  ASSERT_EQ(spool.AddEvent(MakeEvent(1, "new"), nullptr, &taken), STS_EOK);
  ASSERT_EQ(taken, ahead + 1);

  Channel pull(0, 1);
  sts_event_v11_t ev;
  EXPECT_EQ(spool.GetEvent(&pull.handle, &ev), STS_EOK) << "pull channel stays at " << pull.handle.next_seqno;

  uint64_t next = 0;
  ASSERT_TRUE(event_spool::NextRecordAfter(kSpool, 0, taken, &next));
  EXPECT_EQ(next, taken) << "the monitor (starting at 0) stays";
}

// The same through the push path: the monitor of a process started after the numbering went
// beyond 2^32 begins at 0 and never reaches the events added later.
TEST(EventSpoolFarNumbers, PushChannelOfANewProcessGetsAnEventBeyondTheStrayDistance) {
  GetEventServerTiming().monitorPeriodMs = 5;
  GetEventServerTiming().backlogDelayMs = 50;
  GetEventServerTiming().unsubscribePollMs = 5;
  const uint64_t high = 2 + event_spool::STRAY_NUMBER_DISTANCE;
  {
    EventServer first(kServer);
    ASSERT_EQ(first.AddEvent(MakeEvent(1, "one")), STS_EOK);
    WriteFile(kSpool + "seq.dat", SeqBytes(high - 1));  // accepted: within the distance of mark 1
    sts_evseqno_v11_t taken = 0;
    ASSERT_EQ(first.AddEvent(MakeEvent(1, "two"), nullptr, &taken), STS_EOK);
    ASSERT_EQ(taken, high);
  }
  EventServer spool(kServer);  // a new process: its monitor starts at 0
  Channel push(0, high + 1);   // the host resumes after the last event it had
  ASSERT_EQ(spool.SubscribeEvent(&push.handle), STS_EOK);
  while (__atomic_load_n(&push.handle.pushing, __ATOMIC_ACQUIRE) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  sts_evseqno_v11_t taken = 0;
  ASSERT_EQ(spool.AddEvent(MakeEvent(1, "new"), nullptr, &taken), STS_EOK);
  ASSERT_EQ(taken, high + 1);
  for (int i = 0; i < 600; ++i) {
    {
      std::lock_guard<std::mutex> hold(g_lock);
      if (!g_numbers.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(spool.UnsubscribeEvent(&push.handle), STS_EOK);
  std::lock_guard<std::mutex> hold(g_lock);
  EXPECT_EQ(g_numbers, std::vector<uint64_t>{high + 1});
}

}  // namespace
