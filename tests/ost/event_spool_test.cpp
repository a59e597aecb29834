// The event spool: its files as other programs see them, pulling and pushing, failed writes that
// leave nothing half-written, and many writers in two processes.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../common/ProcLocks.h"
#include "../common/TestSupport.h"
#include "common/ConfigXmlParser.h"
#include "common/Log.h"
#include "events/EventServer.h"
#include "events/EventSpool.h"
#include "base/FolderListing.h"
#include "base/TestSeams.h"
#include "common/VelmoraException.h"
#include "ost/sts_status.h"
#include "ost/stsp_handles.h"

namespace {

const std::string kServer = "Velmora:127.0.0.1";
const std::string kSpool = "/Velmora/Velmora:127.0.0.1/events/";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Every record of the spool goes to a log file of a folder of the test (started on first use).
std::string LogFolder() {
  static testsupport::TempDir* dir = [] {
    auto* made = new testsupport::TempDir();
    testsupport::WriteText(made->File("ost_conf.xml"), testsupport::LogConfigXml("0"));
    EXPECT_EQ(CConfigXmlParser::GetInstance()->Init(made->File("ost_conf.xml")), 0);
    CLogger::GetInstance()->Init("Velmora.log", made->Path());
    return made;
  }();
  return dir->Path();
}
std::string LogText() { return testsupport::ReadText(LogFolder() + "/Velmora.log"); }

std::string SeqBytes(uint64_t n) { return std::string(reinterpret_cast<const char*>(&n), 8); }

uint64_t SeqInFile() {
  std::string bytes = ReadFile(kSpool + "seq.dat");
  uint64_t n = 0;
  EXPECT_EQ(bytes.size(), 8u);
  std::memcpy(&n, bytes.data(), std::min<size_t>(8, bytes.size()));
  return n;
}

sts_event_v11_t MakeEvent(uint64_t type, const std::string& tag, uint64_t payloadLength = 0) {
  sts_event_v11_t ev;
  std::memset(&ev, 0, sizeof(ev));
  ev.event_type = type;
  ev.payload_length = payloadLength;
  std::snprintf(ev.op_name.op_name, sizeof(ev.op_name.op_name), "%s", tag.c_str());
  return ev;
}

// A record file as another writer of the spool would leave it.
void PutRecord(uint64_t n, uint64_t type, const std::string& tag) {
  sts_event_v11_t ev = MakeEvent(type, tag);
  ev.version = 11;
  ev.ev_seqno = n;
  WriteFile(event_spool::RecordPath(kSpool, n), std::string(reinterpret_cast<char*>(&ev), sizeof(ev)));
}

void FastTiming() {
  GetEventServerTiming().monitorPeriodMs = 5;
  GetEventServerTiming().backlogDelayMs = 50;
  GetEventServerTiming().unsubscribePollMs = 5;
}

// Push deliveries recorded by the C callback the host would pass.
struct Delivered {
  std::mutex lock;
  std::vector<uint64_t> numbers;
  std::vector<std::string> tags;
};
Delivered g_delivered;

void RecordingHandler(sts_event_v11_t* ev) {
  std::lock_guard<std::mutex> hold(g_delivered.lock);
  g_delivered.numbers.push_back(ev->ev_seqno);
  g_delivered.tags.push_back(ev->op_name.op_name);
}

size_t DeliveredCount() {
  std::lock_guard<std::mutex> hold(g_delivered.lock);
  return g_delivered.numbers.size();
}

bool WaitForDeliveries(size_t count, int seconds = 60) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (DeliveredCount() < count && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return DeliveredCount() >= count;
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
    handle.handler = RecordingHandler;
    handle.event_buffer = &buffer;
  }
};

TEST(EventSpool, NewSpoolAndFirstEvents) {
  EventServer spool(kServer);
  EXPECT_EQ(spool.GetPath(), kSpool);
  EXPECT_EQ(ReadFile(kSpool + "seq.dat"), std::string(8, '\0'));

  ASSERT_EQ(spool.AddEvent(MakeEvent(1, "plain")), STS_EOK);
  std::string record = ReadFile(kSpool + "1.evt");
  ASSERT_EQ(record.size(), 12608u);
  sts_event_v11_t stored;
  std::memcpy(&stored, record.data(), sizeof(stored));
  EXPECT_EQ(stored.version, 11u);
  EXPECT_EQ(stored.ev_seqno, 1u);
  EXPECT_EQ(std::string(stored.op_name.op_name), "plain");
  EXPECT_FALSE(Exists(kSpool + "1.pld"));

  char payload[] = "payload bytes";
  uint64_t taken = 0;
  ASSERT_EQ(spool.AddEvent(MakeEvent(1, "with", sizeof(payload)), payload, &taken), STS_EOK);
  EXPECT_EQ(taken, 2u);
  EXPECT_EQ(ReadFile(kSpool + "2.pld"), std::string(payload, sizeof(payload)));
  EXPECT_EQ(SeqInFile(), 2u);

  // A second object of the same name continues the same numbering.
  EventServer other(kServer);
  ASSERT_EQ(other.AddEvent(MakeEvent(1, "third")), STS_EOK);
  EXPECT_EQ(SeqInFile(), 3u);
}

TEST(EventSpool, PullSkipsMissingNumbersAndStopsAtTheLast) {
  EventServer spool(kServer);
  PutRecord(3, 1, "three");
  PutRecord(5, 1, "five");
  WriteFile(kSpool + "6.evt", "short");  // a record cut short is skipped like a missing one
  PutRecord(9, 1, "nine");               // beyond the last number: never read
  WriteFile(kSpool + "seq.dat", SeqBytes(7));

  Channel pull(0, 3);
  sts_event_v11_t ev;
  ASSERT_EQ(spool.GetEvent(&pull.handle, &ev), STS_EOK);
  EXPECT_EQ(ev.ev_seqno, 3u);
  ASSERT_EQ(spool.GetEvent(&pull.handle, &ev), STS_EOK);
  EXPECT_EQ(ev.ev_seqno, 5u);
  EXPECT_EQ(pull.handle.next_seqno, 6u);
  EXPECT_EQ(spool.GetEvent(&pull.handle, &ev), STS_CODE_NO_EVENTS);
  EXPECT_EQ(pull.handle.next_seqno, 8u);

  Channel ahead(0, 20);
  EXPECT_EQ(spool.GetEvent(&ahead.handle, &ev), STS_CODE_NO_EVENTS);
  EXPECT_EQ(ahead.handle.next_seqno, 20u);
}

TEST(EventSpool, LongRunOfDeletedNumbersIsPassedInOneStep) {
  EventServer spool(kServer);
  PutRecord(4000000000ull, 1, "far");
  WriteFile(kSpool + "seq.dat", SeqBytes(4000000001ull));
  Channel pull(0, 1);
  sts_event_v11_t ev;
  ASSERT_EQ(spool.GetEvent(&pull.handle, &ev), STS_EOK);
  EXPECT_EQ(ev.ev_seqno, 4000000000ull);
  EXPECT_EQ(spool.GetEvent(&pull.handle, &ev), STS_CODE_NO_EVENTS);
  EXPECT_EQ(pull.handle.next_seqno, 4000000002ull);
}

// A seq.dat damaged to a number far beyond the spool, seen while no mark is there to bound it
// (a mark that a writer renames is missing from a listing for a moment): the reader stays
// where it is rather than pass every number up to the damaged one, so the next event reaches it.
TEST(EventSpool, ReaderStaysBelowADamagedSequenceFileWithNoMark) {
  EventServer spool(kServer);
  for (int n = 1; n <= 5; ++n) PutRecord(n, 1, "old" + std::to_string(n));
  WriteFile(kSpool + "seq.dat", SeqBytes(UINT64_MAX - 1));
  Channel pull(0, 6);
  sts_event_v11_t ev;
  EXPECT_EQ(spool.GetEvent(&pull.handle, &ev), STS_CODE_NO_EVENTS);
  EXPECT_EQ(pull.handle.next_seqno, 6u);
  WriteFile(kSpool + "seq.high.5", "");  // the mark as the writers left it
  ASSERT_EQ(spool.AddEvent(MakeEvent(1, "new")), STS_EOK);
  ASSERT_EQ(spool.GetEvent(&pull.handle, &ev), STS_EOK);
  EXPECT_EQ(ev.ev_seqno, 6u);
  EXPECT_EQ(std::string(ev.op_name.op_name), "new");
}

// A reader whose read of n failed lists the spool to see where to go. When the record of n was
// named between its read and its listing (its writer raising the mark just after, while seq.dat is
// damaged far ahead), the reader reads n again rather than pass it; a damaged record of n is passed.
TEST(EventSpool, RecordNamedAfterTheReadersFailedReadIsReadAgain) {
  struct Case {
    const char* what;
    bool whole;
    uint64_t next;
  } cases[] = {{"named meanwhile", true, 6}, {"cut short", false, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EventServer spool(kServer);
    for (int n = 1; n <= 5; ++n) PutRecord(n, 1, "old");
    if (c.whole) {
      PutRecord(6, 1, "new");
    } else {
      WriteFile(kSpool + "6.evt", "short");
    }
    WriteFile(kSpool + "seq.high.6", "");
    WriteFile(kSpool + "seq.dat", SeqBytes(UINT64_MAX - 1));
    uint64_t next = 0;
    ASSERT_TRUE(event_spool::NextRecordAfter(kSpool, 6, UINT64_MAX - 1, &next));
    EXPECT_EQ(next, c.next);
    (void)unlink((kSpool + "seq.high.6").c_str());
  }
}

// seq.dat set ahead by a damage the writers accept (within the stray distance of the mark): the
// numbering goes on beyond 2^32. A reader that starts low (a new pull channel, the monitor of
// a new process, which starts at 0) must still reach the events added since.
TEST(EventSpool, SpoolNumberedBeyondTheStrayDistanceIsStillRead) {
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
// beyond 2^32 begins at 0 and must still reach the events added later.
TEST(EventSpool, PushChannelOfANewProcessGetsAnEventBeyondTheStrayDistance) {
  FastTiming();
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
  (void)WaitForDeliveries(1);
  ASSERT_EQ(spool.UnsubscribeEvent(&push.handle), STS_EOK);
  std::lock_guard<std::mutex> hold(g_delivered.lock);
  EXPECT_EQ(g_delivered.numbers, std::vector<uint64_t>{high + 1});
}

TEST(EventSpool, DeleteFlagOfAPullChannelRemovesStatusRecordsOnly) {
  EventServer spool(kServer);
  ASSERT_EQ(spool.AddEvent(MakeEvent(2, "status")), STS_EOK);
  ASSERT_EQ(spool.AddEvent(MakeEvent(1, "other")), STS_EOK);
  Channel pull(1, 1);
  sts_event_v11_t ev;
  ASSERT_EQ(spool.GetEvent(&pull.handle, &ev), STS_EOK);
  ASSERT_EQ(spool.GetEvent(&pull.handle, &ev), STS_EOK);
  EXPECT_FALSE(Exists(kSpool + "1.evt"));
  EXPECT_TRUE(Exists(kSpool + "2.evt"));
}

TEST(EventSpool, PayloadReadsAndDeletion) {
  EventServer spool(kServer);
  char payload[] = "0123456789";
  ASSERT_EQ(spool.AddEvent(MakeEvent(1, "p", 10), payload), STS_EOK);
  Channel pull(0, 1);
  sts_event_v11_t ev;
  ASSERT_EQ(spool.GetEvent(&pull.handle, &ev), STS_EOK);
  char back[10];
  ASSERT_EQ(spool.GetEventPayload(&ev, back), STS_EOK);
  EXPECT_EQ(std::string(back, 10), "0123456789");

  sts_event_v11_t status = ev;
  status.event_type = 2;
  EXPECT_EQ(spool.GetEventPayload(&status, back), STS_EINVAL);
  sts_event_v11_t empty = ev;
  empty.payload_length = 0;
  EXPECT_EQ(spool.GetEventPayload(&empty, back), STS_EINVAL);
  sts_event_v11_t longer = ev;
  longer.payload_length = 11;  // the payload file is shorter than the record says
  char bigger[11];
  EXPECT_EQ(spool.GetEventPayload(&longer, bigger), STS_EINVAL);

  EXPECT_EQ(spool.DelEvent(&ev), STS_EOK);
  EXPECT_FALSE(Exists(kSpool + "1.evt"));
  EXPECT_FALSE(Exists(kSpool + "1.pld"));
  EXPECT_EQ(spool.DelEvent(&ev), STS_EOK);  // already gone
  EXPECT_EQ(spool.GetEventPayload(&ev, back), STS_EINVAL);
}

TEST(EventSpool, FailedWritesLeaveNoHalfEvent) {
  LogFolder();
  EventServer spool(kServer);
  char payload[] = "abc";

  // The number cannot be stored: nothing of the event stays, and the number it took is reported.
  GetTestSeams().failSeqWrites = true;
  uint64_t taken = 0;
  EXPECT_EQ(spool.AddEvent(MakeEvent(1, "lost", 3), payload, &taken), STS_EINVAL);
  EXPECT_EQ(taken, 1u);
  EXPECT_FALSE(Exists(kSpool + "1.evt"));
  EXPECT_FALSE(Exists(kSpool + "1.pld"));
  EXPECT_EQ(spool.AddEvent(MakeEvent(1, "lost too")), STS_EINVAL);
  EXPECT_FALSE(Exists(kSpool + "1.evt"));
  GetTestSeams().failSeqWrites = false;
  EXPECT_EQ(SeqInFile(), 0u);

  // A full file system (a small tmpfs over the spool): the payload cannot be written, so no
  // record, and the number stays free.
  ASSERT_EQ(mount("tmpfs", kSpool.c_str(), "tmpfs", 0, "size=4k"), 0) << strerror(errno);
  event_spool::EnsureSeqFile(kSpool);  // its one page fills the file system
  EXPECT_EQ(spool.AddEvent(MakeEvent(1, "no payload", 3), payload, &taken), STS_EINVAL);
  EXPECT_FALSE(Exists(kSpool + "1.evt"));
  EXPECT_FALSE(Exists(kSpool + "1.pld"));
  EXPECT_EQ(SeqInFile(), 0u);
  EXPECT_NE(LogText().find("Event \"no payload\" (type 1, number 1) was not added"), std::string::npos);

  // Room for the payload but not for the record: the number is used up, its payload removed,
  // readers skip it.
  ASSERT_EQ(mount(nullptr, kSpool.c_str(), nullptr, MS_REMOUNT, "size=8k"), 0) << strerror(errno);
  EXPECT_EQ(spool.AddEvent(MakeEvent(1, "no record", 3), payload, &taken), STS_EINVAL);
  EXPECT_EQ(taken, 1u);
  EXPECT_FALSE(Exists(kSpool + "1.evt"));
  EXPECT_FALSE(Exists(kSpool + "1.pld"));
  EXPECT_EQ(SeqInFile(), 1u);
  EXPECT_NE(LogText().find("Event \"no record\" (type 1, number 1) was not added"), std::string::npos);
  ASSERT_EQ(mount(nullptr, kSpool.c_str(), nullptr, MS_REMOUNT, "size=1m"), 0) << strerror(errno);
  ASSERT_EQ(spool.AddEvent(MakeEvent(1, "kept")), STS_EOK);
  Channel pull(0, 1);
  sts_event_v11_t ev;
  ASSERT_EQ(spool.GetEvent(&pull.handle, &ev), STS_EOK);
  EXPECT_EQ(ev.ev_seqno, 2u);
  EXPECT_EQ(std::string(ev.op_name.op_name), "kept");
}

// Whatever holds a number of the spool (here a folder where a payload would go) keeps it: the
// next event takes the number after it and leaves it alone.
TEST(EventSpool, NumberInUseIsPassedOver) {
  EventServer spool(kServer);
  ASSERT_EQ(mkdir((kSpool + "1.pld").c_str(), 0700), 0);
  char payload[] = "abc";
  uint64_t taken = 0;
  EXPECT_EQ(spool.AddEvent(MakeEvent(1, "second", 3), payload, &taken), STS_EOK);
  EXPECT_EQ(taken, 2u);
  EXPECT_EQ(ReadFile(kSpool + "2.pld"), std::string(payload, 3));
  struct stat st;
  ASSERT_EQ(stat((kSpool + "1.pld").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(SeqInFile(), 2u);
}

TEST(EventSpool, DamagedSequenceFileIsNeverTakenAsZero) {
  EventServer spool(kServer);
  ASSERT_EQ(spool.AddEvent(MakeEvent(1, "first")), STS_EOK);
  WriteFile(kSpool + "seq.dat", "abc");  // cut short by something outside the plug-in
  EXPECT_EQ(spool.AddEvent(MakeEvent(1, "would overwrite 1")), STS_EINVAL);
  sts_event_v11_t stored;
  std::string record = ReadFile(kSpool + "1.evt");
  std::memcpy(&stored, record.data(), sizeof(stored));
  EXPECT_EQ(std::string(stored.op_name.op_name), "first");
  // Event 1 was shown before the damage: a pull has it when the monitor has passed it already
  // (a pull reads up to the monitor's position), and nothing else either way.
  Channel pull(0, 1);
  sts_event_v11_t ev;
  int rc = spool.GetEvent(&pull.handle, &ev);
  if (rc == STS_EOK) {
    EXPECT_EQ(ev.ev_seqno, 1u);
    EXPECT_EQ(std::string(ev.op_name.op_name), "first");
    rc = spool.GetEvent(&pull.handle, &ev);
  }
  EXPECT_EQ(rc, STS_CODE_NO_EVENTS);
}

TEST(EventSpool, NameThatIsNotADirectoryNameIsRefused) {
  for (const char* name : {"Velmora:x/../../tmp", "", "..", "Velmora:a b", "-Velmora:x"}) {
    EXPECT_THROW(EventServer spool(name), VelmoraException) << name;
  }
}

TEST(EventSpool, PushChannelWithDeleteFlagKeepsThePayload) {
  FastTiming();
  EventServer spool(kServer);
  Channel push(1, 1);
  ASSERT_EQ(spool.SubscribeEvent(&push.handle), STS_EOK);
  EXPECT_EQ(spool.SubscribeEvent(&push.handle), STS_EINVAL);
  // Once its (empty) backlog is sent, the monitor delivers to the channel.
  while (__atomic_load_n(&push.handle.pushing, __ATOMIC_ACQUIRE) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  char payload[] = "kept";
  ASSERT_EQ(spool.AddEvent(MakeEvent(1, "pushed", 4), payload), STS_EOK);
  ASSERT_TRUE(WaitForDeliveries(1));
  // The monitor removes the record once every channel had it.
  for (int i = 0; i < 1000 && Exists(kSpool + "1.evt"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(Exists(kSpool + "1.evt"));
  ASSERT_EQ(spool.UnsubscribeEvent(&push.handle), STS_EOK);
  char back[4];
  EXPECT_EQ(spool.GetEventPayload(&push.buffer, back), STS_EOK);
  EXPECT_EQ(std::string(back, 4), "kept");
  EXPECT_EQ(DeliveredCount(), 1u);
}

TEST(EventSpool, BacklogAndNewEventsArriveOnceAndInOrder) {
  FastTiming();
  GetEventServerTiming().backlogDelayMs = 300;
  EventServer spool(kServer);
  for (int i = 1; i <= 5; ++i) {
    ASSERT_EQ(spool.AddEvent(MakeEvent(1, "old" + std::to_string(i))), STS_EOK);
  }
  Channel push(0, 2);
  ASSERT_EQ(spool.SubscribeEvent(&push.handle), STS_EOK);
  // Added while the channel still waits for its backlog: it must come after 2..5, not before.
  ASSERT_EQ(spool.AddEvent(MakeEvent(1, "new6")), STS_EOK);
  ASSERT_TRUE(WaitForDeliveries(5));
  ASSERT_EQ(spool.AddEvent(MakeEvent(1, "new7")), STS_EOK);
  ASSERT_TRUE(WaitForDeliveries(6));
  ASSERT_EQ(spool.UnsubscribeEvent(&push.handle), STS_EOK);
  std::lock_guard<std::mutex> hold(g_delivered.lock);
  EXPECT_EQ(g_delivered.numbers, (std::vector<uint64_t>{2, 3, 4, 5, 6, 7}));
}

TEST(EventSpool, UnsubscribeWaitsForTheBacklogThread) {
  FastTiming();
  GetEventServerTiming().backlogDelayMs = 200;
  EventServer spool(kServer);
  Channel push(0, 1);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(spool.SubscribeEvent(&push.handle), STS_EOK);
  ASSERT_EQ(spool.UnsubscribeEvent(&push.handle), STS_EOK);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(push.handle.pushing, 0);
}

std::atomic<int> g_deletingChannelGot{0};
std::atomic<int> g_backlogChannelGot{0};
void DeletingChannelHandler(sts_event_v11_t*) { g_deletingChannelGot.fetch_add(1); }
void BacklogChannelHandler(sts_event_v11_t*) { g_backlogChannelGot.fetch_add(1); }

bool WaitFor(const std::function<bool()>& done, int seconds = 60) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Events that a channel with the delete flag received while another channel still had them to
// come in its backlog are removed once that backlog is delivered: the spool does not grow.
TEST(EventSpoolThreads, RemovalWaitsForAnotherChannelsBacklog) {
  FastTiming();
  EventServer spool(kServer);
  Channel deleting(1, 1);
  deleting.handle.handler = DeletingChannelHandler;
  ASSERT_EQ(spool.SubscribeEvent(&deleting.handle), STS_EOK);
  ASSERT_TRUE(WaitFor([&] { return __atomic_load_n(&deleting.handle.pushing, __ATOMIC_ACQUIRE) == 0; }));

  // The second channel's backlog starts only after a long pause: the monitor passes the events
  // first, delivering them to the deleting channel alone.
  GetEventServerTiming().backlogDelayMs = 3000;
  Channel late(0, 1);
  late.handle.handler = BacklogChannelHandler;
  ASSERT_EQ(spool.SubscribeEvent(&late.handle), STS_EOK);
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(spool.AddEvent(MakeEvent(1, "e" + std::to_string(i))), STS_EOK);
  ASSERT_TRUE(WaitFor([] { return g_deletingChannelGot.load() == 3; }));
  ASSERT_NE(__atomic_load_n(&late.handle.pushing, __ATOMIC_ACQUIRE), 0) << "the backlog ran before the monitor";
  EXPECT_TRUE(Exists(kSpool + "1.evt"));  // still needed by the backlog

  ASSERT_TRUE(WaitFor([] { return g_backlogChannelGot.load() == 3; }));
  EXPECT_TRUE(WaitFor([] {
    return !Exists(kSpool + "1.evt") && !Exists(kSpool + "2.evt") && !Exists(kSpool + "3.evt");
  }, 20));
  ASSERT_EQ(spool.UnsubscribeEvent(&late.handle), STS_EOK);
  ASSERT_EQ(spool.UnsubscribeEvent(&deleting.handle), STS_EOK);
}

// Events 1 to 5 wait in the spool and a push channel of another process has had 3 to 5; then
// seq.dat is lost, emptied or set back. The next event overwrites none of them: it becomes 6,
// with an ERR record, and reaches the open channel after 5.
TEST(EventSpoolThreads, DamagedSequenceFileOverwritesNoWaitingEvent) {
  FastTiming();
  LogFolder();
  const std::string hugeMark = kSpool + "seq.high.18446744073709551614";
  struct Case {
    const char* what;
    void (*damage)();
    const char* logged;  // the record that names the damage
  } cases[] = {
      {"missing", [] { ASSERT_EQ(unlink((kSpool + "seq.dat").c_str()), 0); }, "numbering continues at 6"},
      {"empty", [] { ASSERT_EQ(truncate((kSpool + "seq.dat").c_str(), 0), 0); }, "numbering continues at 6"},
      {"behind", [] { WriteFile(kSpool + "seq.dat", SeqBytes(2)); }, "numbering continues at 6"},
      // A mark or seq.dat near the end of the range, far beyond the spool's numbers, is a stray.
      {"huge mark", [] { WriteFile(kSpool + "seq.high.18446744073709551614", ""); },
       "seq.high.18446744073709551614 is far beyond the spool's numbers"},
      {"huge", [] { WriteFile(kSpool + "seq.dat", SeqBytes(UINT64_MAX - 1)); }, "numbering continues at 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : {"seq.dat", "ready"}) (void)unlink((kSpool + name).c_str());
    (void)unlink(hugeMark.c_str());
    for (int n = 1; n <= 12; ++n) (void)unlink((kSpool + "seq.high." + std::to_string(n)).c_str());  // a new spool
    for (int n = 1; n <= 6; ++n) {
      (void)unlink(event_spool::RecordPath(kSpool, n).c_str());
      (void)unlink(event_spool::PayloadPath(kSpool, n).c_str());
    }
    // The other process, forked before this one starts the spool's threads.
    testsupport::HeldProcess reader([] {
      {
        std::lock_guard<std::mutex> hold(g_delivered.lock);
        g_delivered.numbers.clear();
        g_delivered.tags.clear();
      }
      EventServer other(kServer);
      Channel push(0, 3);
      if (other.SubscribeEvent(&push.handle) != STS_EOK || !WaitForDeliveries(3)) return 1;
      WriteFile(kSpool + "ready", "");
      bool got = WaitForDeliveries(4, 20);
      (void)other.UnsubscribeEvent(&push.handle);
      std::lock_guard<std::mutex> hold(g_delivered.lock);
      return got && g_delivered.numbers == std::vector<uint64_t>{3, 4, 5, 6} && g_delivered.tags[3] == "new" ? 0 : 2;
    });
    ASSERT_TRUE(reader.Started());
    EventServer spool(kServer);
    for (int i = 1; i <= 5; ++i) ASSERT_EQ(spool.AddEvent(MakeEvent(1, "old" + std::to_string(i))), STS_EOK);
    ASSERT_TRUE(reader.Release());
    ASSERT_TRUE(WaitFor([] { return Exists(kSpool + "ready"); }));

    c.damage();
    const size_t logged = LogText().size();
    uint64_t taken = 0;
    EXPECT_EQ(spool.AddEvent(MakeEvent(2, "new"), nullptr, &taken), STS_EOK);
    EXPECT_EQ(taken, 6u);
    EXPECT_EQ(SeqInFile(), 6u);
    EXPECT_NE(LogText().find(c.logged, logged), std::string::npos);
    Channel pull(0, 0);
    sts_event_v11_t ev;
    std::vector<std::string> tags;
    while (spool.GetEvent(&pull.handle, &ev) == STS_EOK) tags.push_back(ev.op_name.op_name);
    EXPECT_EQ(tags, (std::vector<std::string>{"old1", "old2", "old3", "old4", "old5", "new"}));
    EXPECT_TRUE(reader.EndedWell()) << "the open channel did not get event 6 after 3 to 5";
  }
}

// ---- many writers ----

const int kThreads = 4;
const int kPerThread = 500;
const int kProcesses = 2;
const size_t kTotal = size_t(kThreads) * kPerThread * kProcesses;

// Each writer tags its events "<process>-<thread>-<i>" in the record and in the payload.
void AddMany(EventServer* objects[2], int process) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([objects, process, t] {
      EventServer* spool = objects[t % 2];
      for (int i = 0; i < kPerThread; ++i) {
        std::string tag = std::to_string(process) + "-" + std::to_string(t) + "-" + std::to_string(i);
        sts_event_v11_t ev = MakeEvent(1, tag, tag.size());
        std::string payload = tag;
        if (spool->AddEvent(ev, &payload[0]) != STS_EOK) {
          ADD_FAILURE() << "add failed: " << tag;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

TEST(EventSpoolThreads, TwoProcessesFourThreads) {
  FastTiming();
  { EventServer create(kServer); }
  testsupport::HeldProcess child([] {
    EventServer a(kServer), b(kServer);
    EventServer* objects[2] = {&a, &b};
    AddMany(objects, 1);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  ASSERT_TRUE(child.Started());

  EventServer a(kServer), b(kServer);
  Channel push(0, 1);
  ASSERT_EQ(a.SubscribeEvent(&push.handle), STS_EOK);
  // A pull subscriber reads on while the writers run.
  std::vector<std::string> pulled;
  std::vector<uint64_t> pulledNumbers;
  std::atomic<bool> writersDone(false);
  std::thread puller([&] {
    Channel pull(0, 1);
    sts_event_v11_t ev;
    for (;;) {
      bool done = writersDone.load();
      while (b.GetEvent(&pull.handle, &ev) == STS_EOK) {
        pulledNumbers.push_back(ev.ev_seqno);
        std::string payload(ev.payload_length, '\0');
        if (b.GetEventPayload(&ev, &payload[0]) != STS_EOK || payload != ev.op_name.op_name) {
          ADD_FAILURE() << "payload of " << ev.ev_seqno << " does not match its record";
        }
        pulled.push_back(payload);
      }
      if (done) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  ASSERT_TRUE(child.Release());
  EventServer* objects[2] = {&a, &b};
  AddMany(objects, 0);
  EXPECT_TRUE(child.EndedWell());
  writersDone = true;
  puller.join();

  EXPECT_EQ(SeqInFile(), kTotal);
  std::set<std::string> expected;
  for (int p = 0; p < kProcesses; ++p)
    for (int t = 0; t < kThreads; ++t)
      for (int i = 0; i < kPerThread; ++i)
        expected.insert(std::to_string(p) + "-" + std::to_string(t) + "-" + std::to_string(i));
  std::vector<uint64_t> inOrder;
  for (uint64_t n = 1; n <= kTotal; ++n) inOrder.push_back(n);

  EXPECT_EQ(pulledNumbers, inOrder);
  EXPECT_EQ(std::set<std::string>(pulled.begin(), pulled.end()), expected);

  ASSERT_TRUE(WaitForDeliveries(kTotal));
  ASSERT_EQ(a.UnsubscribeEvent(&push.handle), STS_EOK);
  std::lock_guard<std::mutex> hold(g_delivered.lock);
  EXPECT_EQ(g_delivered.numbers, inOrder);
  EXPECT_EQ(std::set<std::string>(g_delivered.tags.begin(), g_delivered.tags.end()), expected);
}

// The host deletes each event once it has taken it; an emptied seq.dat then leaves no record on
// disk to continue after, and the next event still takes no number an open channel has passed:
// the high-water mark keeps it.
TEST(EventSpool, DrainedSpoolWithEmptiedSequenceFileGivesNoNumberAgain) {
  EventServer spool(kServer);
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(spool.AddEvent(MakeEvent(1, "old" + std::to_string(i))), STS_EOK);
  Channel pull(0, 1);
  sts_event_v11_t ev;
  while (spool.GetEvent(&pull.handle, &ev) == STS_EOK) ASSERT_EQ(spool.DelEvent(&ev), STS_EOK);
  ASSERT_EQ(pull.handle.next_seqno, 6u);
  ASSERT_EQ(truncate((kSpool + "seq.dat").c_str(), 0), 0);
  uint64_t taken = 0;
  EXPECT_EQ(spool.AddEvent(MakeEvent(2, "new"), nullptr, &taken), STS_EOK);
  EXPECT_EQ(taken, 6u) << "number given out again";
  EXPECT_EQ(spool.GetEvent(&pull.handle, &ev), STS_EOK) << "the open channel never sees the new event";
  EXPECT_FALSE(Exists(kSpool + "seq.dat.tmp"));
}

// A stray file bearing a number near the top of the range is no event: it is named in a WARN
// record and numbering goes on after the spool's own numbers.
TEST(EventSpool, StrayFileWithAHugeNumberIsSkipped) {
  LogFolder();
  EventServer spool(kServer);
  ASSERT_EQ(spool.AddEvent(MakeEvent(1, "first")), STS_EOK);
  WriteFile(kSpool + "18446744073709551614.pld", "x");
  uint64_t taken = 0;
  EXPECT_EQ(spool.AddEvent(MakeEvent(2, "next"), nullptr, &taken), STS_EOK) << "taken " << taken;
  EXPECT_EQ(taken, 2u);
  // An emptied seq.dat makes the add look at every file of the spool, the stray one too.
  ASSERT_EQ(truncate((kSpool + "seq.dat").c_str(), 0), 0);
  EXPECT_EQ(spool.AddEvent(MakeEvent(2, "after emptied"), nullptr, &taken), STS_EOK) << "taken " << taken;
  EXPECT_EQ(taken, 3u);
  EXPECT_NE(LogText().find("18446744073709551614.pld is far beyond the spool's numbers"), std::string::npos);
}

// A stray mark stays on disk (nothing removes a mark), so every later add meets it: it is named
// once, not at every add.
TEST(EventSpool, StrayMarkIsNamedOnceNotAtEveryAdd) {
  LogFolder();
  EventServer spool(kServer);
  ASSERT_EQ(spool.AddEvent(MakeEvent(1, "before")), STS_EOK);
  const std::string stray = kSpool + "seq.high.18446744073709551613";
  WriteFile(stray, "");
  const size_t from = LogText().size();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(spool.AddEvent(MakeEvent(1, "after")), STS_EOK);
  const std::string log = LogText().substr(from);
  size_t named = 0;
  for (size_t at = log.find("seq.high.18446744073709551613 is far beyond"); at != std::string::npos;
       at = log.find("seq.high.18446744073709551613 is far beyond", at + 1)) {
    ++named;
  }
  EXPECT_EQ(named, 1u);
  (void)unlink(stray.c_str());
}

// A mark near the end of the range in a spool that has no number yet (no seq.dat, no record) is
// a stray too: events are numbered from 1 as in a new spool.
TEST(EventSpool, StrayMarkInASpoolWithoutNumbersRefusesNoEvent) {
  LogFolder();
  EventServer spool(kServer);
  const std::string stray = kSpool + "seq.high.18446744073709551614";
  WriteFile(stray, "");
  (void)unlink((kSpool + "seq.dat").c_str());
  uint64_t taken = 0;
  EXPECT_EQ(spool.AddEvent(MakeEvent(1, "first"), nullptr, &taken), STS_EOK);
  EXPECT_EQ(taken, 1u);
  EXPECT_EQ(spool.AddEvent(MakeEvent(1, "second"), nullptr, &taken), STS_EOK);
  EXPECT_EQ(taken, 2u);
  (void)unlink(stray.c_str());
}

// The last two numbers of the range are never given out (the largest is no valid number).
TEST(EventSpool, LastNumbersOfTheRangeAreRefused) {
  EventServer spool(kServer);
  WriteFile(kSpool + "seq.dat", SeqBytes(UINT64_MAX - 2));
  uint64_t taken = 0;
  EXPECT_EQ(spool.AddEvent(MakeEvent(1, "last"), nullptr, &taken), STS_EOK);
  EXPECT_EQ(taken, UINT64_MAX - 1);
  EXPECT_EQ(spool.AddEvent(MakeEvent(1, "beyond"), nullptr, &taken), STS_EINVAL);
  EXPECT_FALSE(Exists(kSpool + "18446744073709551615.evt"));
  EXPECT_EQ(SeqInFile(), UINT64_MAX - 1);
}

// Something of the next number's name that is no event file (here a link to a file elsewhere)
// is never written through or over: the next free number is taken.
TEST(EventSpool, LinkNamedLikeTheNextRecordIsLeftAlone) {
  EventServer spool(kServer);
  ASSERT_EQ(spool.AddEvent(MakeEvent(1, "first")), STS_EOK);
  const std::string outside = kSpool + "../outside";
  WriteFile(outside, "kept");
  ASSERT_EQ(symlink(outside.c_str(), (kSpool + "2.evt").c_str()), 0);
  uint64_t taken = 0;
  EXPECT_EQ(spool.AddEvent(MakeEvent(1, "second")), STS_EOK);
  EXPECT_EQ(spool.AddEvent(MakeEvent(1, "third"), nullptr, &taken), STS_EOK);
  EXPECT_EQ(taken, 4u);
  EXPECT_EQ(ReadFile(outside), "kept");
  struct stat st;
  ASSERT_EQ(lstat((kSpool + "2.evt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  (void)unlink(outside.c_str());
}

// Adds `event` on another thread while this one holds the spool's lock; once that writer waits
// for the lock file, runs `meanwhile`, then lets the lock go. The add's result and number.
struct HeldAdd {
  int rc = -1;
  uint64_t taken = 0;
};
HeldAdd AddWhileTheLockIsHeld(EventServer& spool, sts_event_v11_t event, const std::function<void()>& meanwhile) {
  HeldAdd add;
  auto held = std::make_unique<event_spool::SeqFileLock>(kSpool);
  EXPECT_TRUE(held->Held());
  struct stat lockFile;
  EXPECT_EQ(stat(event_spool::SeqLockPath(kSpool).c_str(), &lockFile), 0);
  std::thread writer([&] { add.rc = spool.AddEvent(event, nullptr, &add.taken); });
  while (!testsupport::SomeoneWaitsOnInode(lockFile.st_ino)) std::this_thread::yield();
  meanwhile();
  held.reset();
  writer.join();
  return add;
}

// seq.dat replaced while a writer waits for the lock: once it gets the lock it takes the number
// from the file that bears the name then.
TEST(EventSpoolThreads, WriterWaitingOnAReplacedSequenceFileReadsTheNewOne) {
  EventServer spool(kServer);
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(spool.AddEvent(MakeEvent(1, "old" + std::to_string(i))), STS_EOK);
  HeldAdd add = AddWhileTheLockIsHeld(spool, MakeEvent(1, "waiting"), [] {
    WriteFile(kSpool + "seq.new", SeqBytes(10));
    ASSERT_EQ(rename((kSpool + "seq.new").c_str(), (kSpool + "seq.dat").c_str()), 0);
  });
  EXPECT_EQ(add.rc, STS_EOK);
  EXPECT_EQ(add.taken, 11u);
  EXPECT_EQ(SeqInFile(), 11u);
}

// The lock file removed by hand while one writer holds it and another waits: the waiter lets the
// removed file go, locks a new one that bears the name and adds its event; later adds go on.
TEST(EventSpoolThreads, LockFileRemovedWhileAWriterWaitsExcludesLaterWriters) {
  EventServer spool(kServer);
  ASSERT_EQ(spool.AddEvent(MakeEvent(1, "first")), STS_EOK);
  HeldAdd add = AddWhileTheLockIsHeld(spool, MakeEvent(1, "waiting"), [] {
    ASSERT_EQ(unlink(event_spool::SeqLockPath(kSpool).c_str()), 0);
  });
  EXPECT_EQ(add.rc, STS_EOK);
  EXPECT_EQ(add.taken, 2u);
  uint64_t taken = 0;
  EXPECT_EQ(spool.AddEvent(MakeEvent(1, "later"), nullptr, &taken), STS_EOK);
  EXPECT_EQ(taken, 3u);
  EXPECT_TRUE(Exists(event_spool::SeqLockPath(kSpool)));
}

// A link in place of the lock file is never followed or written through: the add is refused
// and the file behind the link is untouched.
TEST(EventSpool, LinkInPlaceOfTheLockFileIsNotFollowed) {
  EventServer spool(kServer);
  const std::string outside = kSpool + "../outside-lock";
  WriteFile(outside, "kept");
  (void)unlink(event_spool::SeqLockPath(kSpool).c_str());
  ASSERT_EQ(symlink(outside.c_str(), event_spool::SeqLockPath(kSpool).c_str()), 0);
  EXPECT_EQ(spool.AddEvent(MakeEvent(1, "refused")), STS_EINVAL);
  EXPECT_EQ(ReadFile(outside), "kept");
  ASSERT_EQ(unlink(event_spool::SeqLockPath(kSpool).c_str()), 0);
  (void)unlink(outside.c_str());
}

// The lock file removed by hand while a writer holds it (its number taken, its record written,
// seq.dat not yet): a second writer creates a new lock file and gets in, which no lock on a file
// found by name can prevent. It takes the next free number, and the first writer's store then
// keeps seq.dat at the second one's number: every added event stays visible. A seq.dat damaged
// later (behind) gives no number of the drained spool out again.
TEST(EventSpoolThreads, LockFileRemovedWhileHeldNeverLowersTheSequence) {
  EventServer spool(kServer);
  ASSERT_EQ(spool.AddEvent(MakeEvent(1, "first")), STS_EOK);
  auto held = std::make_unique<event_spool::SeqFileLock>(kSpool);
  ASSERT_TRUE(held->Held());
  PutRecord(2, 1, "mid");
  ASSERT_EQ(unlink(event_spool::SeqLockPath(kSpool).c_str()), 0);
  uint64_t taken = 0;
  int rc = -1;
  std::thread other([&] { rc = spool.AddEvent(MakeEvent(1, "other"), nullptr, &taken); });
  other.join();  // in, although the first writer holds its lock
  EXPECT_EQ(rc, STS_EOK);
  EXPECT_EQ(taken, 3u);
  ASSERT_TRUE(held->Write(2, 1));  // with the high-water mark it found under its lock
  held.reset();
  EXPECT_EQ(SeqInFile(), 3u) << "seq.dat went back below an added event";
  Channel pull(0, 1);
  sts_event_v11_t ev;
  std::vector<std::string> tags;
  while (spool.GetEvent(&pull.handle, &ev) == STS_EOK) {
    tags.push_back(ev.op_name.op_name);
    ASSERT_EQ(spool.DelEvent(&ev), STS_EOK);
  }
  EXPECT_EQ(tags, (std::vector<std::string>{"first", "mid", "other"}));

  WriteFile(kSpool + "seq.dat", SeqBytes(2));
  EXPECT_EQ(spool.AddEvent(MakeEvent(1, "after damage"), nullptr, &taken), STS_EOK);
  EXPECT_EQ(taken, 4u) << "number of the drained spool given out again";
}

// Writers of another process killed at arbitrary points of their adds: every later add succeeds
// with a number above every record and payload on disk, and every record up to seq.dat that is
// read is whole, with its own payload.
TEST(EventSpoolThreads, KilledWritersLeaveTheSpoolUsable) {
  { EventServer create(kServer); }
  for (int round = 0; round < 20; ++round) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0;; ++i) {
        std::string tag = "k" + std::to_string(round) + "-" + std::to_string(i);
        sts_event_v11_t ev = MakeEvent(1, tag, tag.size());
        uint64_t taken = 0;
        (void)event_spool::AddSpoolEvent(kSpool, &ev, &tag[0], &taken);
      }
    }
    ASSERT_GT(pid, 0);
    usleep(5000 + (round * 7919) % 20000);  // a varying point of some add, not a wait for a result
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    EventServer spool(kServer);
    uint64_t onDisk = 0;
    ASSERT_TRUE(event_spool::HighestNumberOnDisk(kSpool, SeqInFile(), &onDisk));
    uint64_t taken = 0;
    std::string tag = "after" + std::to_string(round);
    ASSERT_EQ(spool.AddEvent(MakeEvent(1, tag, tag.size()), &tag[0], &taken), STS_EOK) << "round " << round;
    EXPECT_GT(taken, onDisk);
    EXPECT_EQ(SeqInFile(), taken);
    sts_event_v11_t back;
    ASSERT_EQ(event_spool::ReadEvent(kSpool, taken, &back), STS_EOK);
    EXPECT_EQ(std::string(back.op_name.op_name), tag);
  }
  Channel pull(0, 1);
  EventServer spool(kServer);
  sts_event_v11_t ev;
  while (spool.GetEvent(&pull.handle, &ev) == STS_EOK) {
    std::string payload(ev.payload_length, '\0');
    ASSERT_EQ(spool.GetEventPayload(&ev, &payload[0]), STS_EOK) << ev.ev_seqno;
    EXPECT_EQ(payload, ev.op_name.op_name);
  }
}

// A writer that waited on a lock file removed meanwhile holds, once it has its lock, a lock on
// the file that bears the name (so that a later writer waits for it), not on the removed one.
TEST(EventSpoolThreads, WriterThatLockedARemovedLockFileHoldsTheOneBearingTheName) {
  EventServer spool(kServer);
  auto held = std::make_unique<event_spool::SeqFileLock>(kSpool);
  ASSERT_TRUE(held->Held());
  struct stat lockFile;
  ASSERT_EQ(stat(event_spool::SeqLockPath(kSpool).c_str(), &lockFile), 0);
  std::unique_ptr<event_spool::SeqFileLock> waiter;
  std::thread waiting([&] { waiter = std::make_unique<event_spool::SeqFileLock>(kSpool); });
  while (!testsupport::SomeoneWaitsOnInode(lockFile.st_ino)) std::this_thread::yield();
  ASSERT_EQ(unlink(event_spool::SeqLockPath(kSpool).c_str()), 0);
  held.reset();
  waiting.join();
  ASSERT_TRUE(waiter->Held());
  EXPECT_TRUE(Exists(event_spool::SeqLockPath(kSpool))) << "the waiter holds its lock on the removed file only";
}

// A dangling link in place of the lock file: nothing is created where it points.
TEST(EventSpool, DanglingLinkInPlaceOfTheLockFileCreatesNothing) {
  EventServer spool(kServer);
  const std::string outside = kSpool + "../created-through-link";
  (void)unlink(outside.c_str());
  (void)unlink(event_spool::SeqLockPath(kSpool).c_str());
  ASSERT_EQ(symlink(outside.c_str(), event_spool::SeqLockPath(kSpool).c_str()), 0);
  EXPECT_EQ(spool.AddEvent(MakeEvent(1, "refused")), STS_EINVAL);
  EXPECT_FALSE(Exists(outside)) << "the lock file was created through the link";
  ASSERT_EQ(unlink(event_spool::SeqLockPath(kSpool).c_str()), 0);
}

// The record and payload are flushed before seq.dat shows their number; a flush that fails (a
// failing disk) fails the add as a failed write does, and nothing of the event stays.
TEST(EventSpool, FailedFlushOfAnEventFileLeavesNothing) {
  EventServer spool(kServer);
  ASSERT_EQ(spool.AddEvent(MakeEvent(1, "first")), STS_EOK);
  char payload[] = "abc";
  struct Case {
    const char* tag;
    uint64_t payloadLength;  // 0: the record is the first file flushed
    uint64_t seqAfter;       // a number whose record failed is used up, one whose payload failed is not
  } cases[] = {{"payload unflushed", 3, 1}, {"record unflushed", 0, 2}};
  for (const Case& c : cases) {
    const uint64_t next = SeqInFile() + 1;
    GetTestSeams().failEventFileFlush = true;
    uint64_t taken = 0;
    EXPECT_EQ(spool.AddEvent(MakeEvent(1, c.tag, c.payloadLength), c.payloadLength ? payload : nullptr, &taken),
              STS_EINVAL) << c.tag;
    GetTestSeams().failEventFileFlush = false;
    EXPECT_EQ(taken, next) << c.tag;
    EXPECT_FALSE(Exists(event_spool::RecordPath(kSpool, next))) << c.tag;
    EXPECT_FALSE(Exists(event_spool::PayloadPath(kSpool, next))) << c.tag;
    EXPECT_EQ(SeqInFile(), c.seqAfter) << c.tag;
  }
  uint64_t taken = 0;
  ASSERT_EQ(spool.AddEvent(MakeEvent(1, "kept", 3), payload, &taken), STS_EOK);
  EXPECT_EQ(taken, 3u);
}

// The folder of seq.dat cannot be flushed after the new number is in place: readers see the
// number already (and may have delivered its event), so the add stands and its event stays.
TEST(EventSpool, FolderFlushFailedAfterTheNumberIsInPlaceKeepsTheEvent) {
  EventServer spool(kServer);
  ASSERT_EQ(spool.AddEvent(MakeEvent(1, "first")), STS_EOK);
  GetTestSeams().failReplaceFlush.store(ReplaceFlush::Folder);
  uint64_t taken = 0;
  const int rc = spool.AddEvent(MakeEvent(1, "second"), nullptr, &taken);
  GetTestSeams().failReplaceFlush.store(ReplaceFlush::None);
  EXPECT_EQ(rc, STS_EOK);
  EXPECT_EQ(taken, 2u);
  EXPECT_EQ(SeqInFile(), 2u);
  sts_event_v11_t back;
  ASSERT_EQ(event_spool::ReadEvent(kSpool, 2, &back), STS_EOK);
  EXPECT_EQ(std::string(back.op_name.op_name), "second");
}

// A drained spool whose seq.dat is set back to a number that a mark file also bears (a lower
// mark left beside the highest one) still continues after the highest number given out.
TEST(EventSpool, SetBackSequenceFileBesideALowerMarkGivesNoNumberAgain) {
  EventServer spool(kServer);
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(spool.AddEvent(MakeEvent(1, "old" + std::to_string(i))), STS_EOK);
  Channel pull(0, 1);
  sts_event_v11_t ev;
  while (spool.GetEvent(&pull.handle, &ev) == STS_EOK) ASSERT_EQ(spool.DelEvent(&ev), STS_EOK);
  ASSERT_EQ(pull.handle.next_seqno, 6u);
  ASSERT_TRUE(Exists(kSpool + "seq.high.5"));
  WriteFile(kSpool + "seq.high.2", "");        // a lower mark left beside the highest
  WriteFile(kSpool + "seq.dat", SeqBytes(2));  // seq.dat set back
  uint64_t taken = 0;
  EXPECT_EQ(spool.AddEvent(MakeEvent(2, "new"), nullptr, &taken), STS_EOK);
  EXPECT_EQ(taken, 6u) << "number given out again";
  EXPECT_EQ(spool.GetEvent(&pull.handle, &ev), STS_EOK) << "the open channel never sees the new event";
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The mark cannot be raised to the next number (a folder holds its name): that number is passed
// over, and a mark is in place at every moment, so that a spool whose seq.dat is then emptied
// still gives no number up to it again.
TEST(EventSpool, AMarkThatCannotBeRaisedIsKept) {
  EventServer spool(kServer);
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(spool.AddEvent(MakeEvent(1, "old" + std::to_string(i))), STS_EOK);
  ASSERT_TRUE(Exists(kSpool + "seq.high.5"));
  ASSERT_EQ(mkdir((kSpool + "seq.high.6").c_str(), 0700), 0);
  uint64_t taken = 0;
  ASSERT_EQ(spool.AddEvent(MakeEvent(1, "sixth"), nullptr, &taken), STS_EOK);
  ASSERT_EQ(taken, 7u);
  EXPECT_TRUE(IsRegularFile(kSpool + "seq.high.5") || IsRegularFile(kSpool + "seq.high.7"))
      << "the mark was removed before another was in place";
  for (int n = 1; n <= 7; ++n) (void)unlink(event_spool::RecordPath(kSpool, n).c_str());  // delivered
  WriteFile(kSpool + "seq.dat", "");  // emptied
  ASSERT_EQ(spool.AddEvent(MakeEvent(1, "after"), nullptr, &taken), STS_EOK);
  EXPECT_GT(taken, 7u) << "number given out again";
  EXPECT_EQ(rmdir((kSpool + "seq.high.6").c_str()), 0);
}

// A folder holds the name of mark 6: no add may report a number that no mark shows, or that
// number is given out a second time once seq.dat is emptied and its record delivered (a reader
// that delivered the first one passes the second over). The add passes 6 over and takes 7.
TEST(EventSpool, AnAddWhoseMarkCannotBeRaisedGivesNoNumberTwice) {
  EventServer spool(kServer);
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(spool.AddEvent(MakeEvent(1, "old" + std::to_string(i))), STS_EOK);
  ASSERT_EQ(mkdir((kSpool + "seq.high.6").c_str(), 0700), 0);
  uint64_t taken = 0;
  const int rc = spool.AddEvent(MakeEvent(1, "sixth"), nullptr, &taken);
  ASSERT_EQ(rc, STS_EOK);
  ASSERT_EQ(taken, 7u);
  uint64_t first = taken;
  for (uint64_t n = 1; n <= first; ++n) (void)unlink(event_spool::RecordPath(kSpool, n).c_str());  // delivered
  WriteFile(kSpool + "seq.dat", "");  // emptied
  ASSERT_EQ(spool.AddEvent(MakeEvent(1, "after"), nullptr, &taken), STS_EOK);
  EXPECT_GT(taken, first) << "number " << first << " given out a second time";
  EXPECT_EQ(rmdir((kSpool + "seq.high.6").c_str()), 0);
}

// Whatever foreign entry holds the next mark's name is left as it is (never removed, replaced or
// followed): its number is passed over, the event takes the next one under a regular mark, and
// readers skip the gap.
TEST(EventSpool, ForeignEntryAtTheNextMarksNameIsPassedOver) {
  const std::string outside = kSpool + "../outside-mark";
  const std::string mark6 = kSpool + "seq.high.6";
  struct Case {
    const char* name;
    std::function<int()> plant;
    mode_t kind;
  };
  const std::vector<Case> cases = {
      {"folder", [&] { return mkdir(mark6.c_str(), 0700); }, S_IFDIR},
      {"link to a file elsewhere", [&] { return symlink(outside.c_str(), mark6.c_str()); }, S_IFLNK},
      {"dangling link", [&] { return symlink((kSpool + "../none").c_str(), mark6.c_str()); }, S_IFLNK},
      {"FIFO", [&] { return mkfifo(mark6.c_str(), 0600); }, S_IFIFO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)unlink((kSpool + "seq.dat").c_str());  // a new spool
    for (int n = 1; n <= 12; ++n) {
      for (const std::string& name : {"seq.high." + std::to_string(n), event_spool::RecordPath(kSpool, n).substr(kSpool.size())}) {
        (void)unlink((kSpool + name).c_str());
      }
    }
    {
      EventServer spool(kServer);
      WriteFile(outside, "kept");
      for (int i = 1; i <= 5; ++i) ASSERT_EQ(spool.AddEvent(MakeEvent(1, "old" + std::to_string(i))), STS_EOK);
      ASSERT_EQ(c.plant(), 0);
      uint64_t taken = 0;
      ASSERT_EQ(spool.AddEvent(MakeEvent(1, "new"), nullptr, &taken), STS_EOK);
      EXPECT_EQ(taken, 7u);
      EXPECT_TRUE(IsRegularFile(kSpool + "seq.high.7"));
      EXPECT_EQ(SeqInFile(), 7u);
      struct stat st;
      ASSERT_EQ(lstat(mark6.c_str(), &st), 0) << "the foreign entry was removed";
      EXPECT_EQ(st.st_mode & S_IFMT, c.kind) << "the foreign entry was replaced";
      EXPECT_EQ(ReadFile(outside), "kept");
      Channel pull(0, 1);
      sts_event_v11_t ev;
      std::vector<uint64_t> seen;
      while (spool.GetEvent(&pull.handle, &ev) == STS_EOK) seen.push_back(ev.ev_seqno);
      EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 3, 4, 5, 7}));
    }
    if (c.kind == S_IFDIR) {
      ASSERT_EQ(rmdir(mark6.c_str()), 0);
    } else {
      ASSERT_EQ(unlink(mark6.c_str()), 0);
    }
    (void)unlink(outside.c_str());
  }
}

// A payload that a writer killed before storing its number left behind keeps that number, also
// for an event without a payload.
TEST(EventSpool, PayloadLeftByAKilledWriterKeepsItsNumber) {
  EventServer spool(kServer);
  ASSERT_EQ(spool.AddEvent(MakeEvent(1, "first")), STS_EOK);
  WriteFile(event_spool::PayloadPath(kSpool, 2), "left");
  uint64_t taken = 0;
  EXPECT_EQ(spool.AddEvent(MakeEvent(1, "next"), nullptr, &taken), STS_EOK);
  EXPECT_EQ(taken, 3u);
  EXPECT_EQ(ReadFile(event_spool::PayloadPath(kSpool, 2)), "left");
  EXPECT_FALSE(Exists(event_spool::RecordPath(kSpool, 2)));
}

// The temporary seq.dat cannot be flushed, so the new number never takes seq.dat's place: the add
// fails, nothing of its event stays, and seq.dat still shows the number before it.
TEST(EventSpool, SequenceStoreThatFailsBeforeItsRenameFailsTheAdd) {
  EventServer spool(kServer);
  ASSERT_EQ(spool.AddEvent(MakeEvent(1, "first")), STS_EOK);
  GetTestSeams().failReplaceFlush.store(ReplaceFlush::TemporaryFile);
  uint64_t taken = 0;
  const int rc = spool.AddEvent(MakeEvent(1, "unstored"), nullptr, &taken);
  GetTestSeams().failReplaceFlush.store(ReplaceFlush::None);
  EXPECT_EQ(rc, STS_EINVAL);
  EXPECT_EQ(taken, 2u);
  EXPECT_EQ(SeqInFile(), 1u);
  EXPECT_FALSE(Exists(event_spool::RecordPath(kSpool, 2)));
}

// A staged record left alone (a removal of a killed writer's staged event stopped after its
// payload went) keeps its number: an add with a payload takes the next one, so that the removal
// of the staged record, when it ends, takes nothing of that event.
TEST(EventSpool, StagedRecordLeftWithoutItsPayloadKeepsItsNumber) {
  EventServer spool(kServer);
  ASSERT_EQ(spool.AddEvent(MakeEvent(1, "first")), STS_EOK);
  sts_event_v11_t staged = MakeEvent(1, "staged", 3);
  WriteFile(kSpool + "2.staged", std::string(reinterpret_cast<char*>(&staged), sizeof(staged)));
  ASSERT_EQ(event_spool::StagedEvents(kSpool), std::vector<sts_evseqno_v11_t>{2});
  char payload[] = "new";
  uint64_t taken = 0;
  EXPECT_EQ(spool.AddEvent(MakeEvent(1, "next", 3), payload, &taken), STS_EOK);
  EXPECT_EQ(taken, 3u);
  event_spool::RemoveStagedEvent(kSpool, 2);
  EXPECT_EQ(ReadFile(event_spool::PayloadPath(kSpool, taken)), "new");
}

// ---- a writer's store while another gets in beside it ----

// Stops the first store that reaches the seam (it has read seq.dat and is about to replace it)
// until the test lets it go.
std::atomic<bool> g_storeArmed(false);
std::atomic<bool> g_storeStopped(false);
std::atomic<bool> g_storeGo(false);
void StopTheFirstStore(int step) {
  if (step != static_cast<int>(event_spool::AddStep::SequenceRead)) return;
  bool armed = true;
  if (!g_storeArmed.compare_exchange_strong(armed, false)) return;
  g_storeStopped = true;
  while (!g_storeGo.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The lock file removed by hand while a writer stores its number: it has read seq.dat, and
// another writer gets in, adds the next event and stores its number; a pull delivers both. The
// first store then lands (or fails) after the second. seq.dat shows every added event when both
// have returned, the first add succeeds (its event was delivered), and no number is given twice.
TEST(EventSpoolThreads, LockFileRemovedWhileAWriterStoresKeepsEveryEventShown) {
  LogFolder();
  EventServer spool(kServer);
  ASSERT_EQ(spool.AddEvent(MakeEvent(1, "first")), STS_EOK);
  struct Case {
    const char* what;
    ReplaceFlush failure;  // of the first writer's store, once the second has stored
  } cases[] = {{"store lands after the other", ReplaceFlush::None},
               {"store fails after the other", ReplaceFlush::TemporaryFile}};
  Channel pull(0, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t before = SeqInFile();
    g_storeStopped = false;
    g_storeGo = false;
    g_storeArmed = true;
    GetTestSeams().atEventAddStep = StopTheFirstStore;
    HeldAdd first;
    std::thread writer([&] { first.rc = spool.AddEvent(MakeEvent(1, "stopped"), nullptr, &first.taken); });
    ASSERT_TRUE(WaitFor([] { return g_storeStopped.load(); }));
    ASSERT_EQ(unlink(event_spool::SeqLockPath(kSpool).c_str()), 0);
    EventServer other(kServer);
    uint64_t second = 0;
    EXPECT_EQ(other.AddEvent(MakeEvent(1, "beside"), nullptr, &second), STS_EOK);
    EXPECT_EQ(second, before + 2);
    std::vector<uint64_t> delivered;
    sts_event_v11_t ev;
    while (other.GetEvent(&pull.handle, &ev) == STS_EOK) delivered.push_back(ev.ev_seqno);  // `spool` is busy
    EXPECT_EQ(delivered, (std::vector<uint64_t>{before + 1, before + 2}));
    GetTestSeams().failReplaceFlush = c.failure;
    g_storeGo = true;
    writer.join();
    GetTestSeams().failReplaceFlush = ReplaceFlush::None;
    GetTestSeams().atEventAddStep = nullptr;
    EXPECT_EQ(first.taken, before + 1);
    EXPECT_EQ(first.rc, STS_EOK) << "an event that was delivered is reported lost";
    EXPECT_TRUE(Exists(event_spool::RecordPath(kSpool, before + 1)));
    EXPECT_EQ(SeqInFile(), before + 2) << "seq.dat went back below an added event";
    uint64_t next = 0;
    EXPECT_EQ(spool.AddEvent(MakeEvent(1, "next"), nullptr, &next), STS_EOK);
    EXPECT_EQ(next, before + 3) << "number given out twice";
    while (spool.GetEvent(&pull.handle, &ev) == STS_EOK) delivered.push_back(ev.ev_seqno);
    EXPECT_EQ(delivered.back(), before + 3);
  }
}

// A FIFO in place of a record or payload file (of a number seq.dat shows) is no event file: pulls,
// the monitor, payload reads, adds and deletions pass it without waiting on it. Run in a process
// of its own, which is ended should it wait after all.
TEST(EventSpool, FifoInPlaceOfARecordOrPayloadHangsNothing) {
  { EventServer create(kServer); }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FastTiming();
    EventServer spool(kServer);
    char payload[] = "abc";
    for (int i = 1; i <= 3; ++i) {
      if (spool.AddEvent(MakeEvent(1, "e" + std::to_string(i), 3), payload) != STS_EOK) _exit(10);
    }
    if (unlink(event_spool::RecordPath(kSpool, 2).c_str()) != 0 ||
        mkfifo(event_spool::RecordPath(kSpool, 2).c_str(), 0600) != 0 ||
        unlink(event_spool::PayloadPath(kSpool, 3).c_str()) != 0 ||
        mkfifo(event_spool::PayloadPath(kSpool, 3).c_str(), 0600) != 0) {
      _exit(11);
    }
    Channel push(0, 1);
    if (spool.SubscribeEvent(&push.handle) != STS_EOK) _exit(12);  // its monitor reads them too
    Channel pull(0, 1);
    sts_event_v11_t ev;
    std::vector<uint64_t> pulled;
    while (spool.GetEvent(&pull.handle, &ev) == STS_EOK) pulled.push_back(ev.ev_seqno);
    if (pulled != std::vector<uint64_t>{1, 3}) _exit(13);
    char back[3];
    if (spool.GetEventPayload(&ev, back) != STS_EINVAL) _exit(14);
    uint64_t taken = 0;
    if (spool.AddEvent(MakeEvent(1, "after", 3), payload, &taken) != STS_EOK || taken != 4) _exit(15);
    if (!WaitForDeliveries(3) || spool.UnsubscribeEvent(&push.handle) != STS_EOK) _exit(16);
    if (spool.DelEvent(&ev) != STS_EOK) _exit(17);
    _exit(0);
  }
  int status = -1;
  bool reaped = false;
  (void)WaitFor([&] { return reaped || (reaped = waitpid(pid, &status, WNOHANG) == pid); }, 120);
  const bool ended = reaped;
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended) << "the spool waits on a FIFO";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  struct stat st;
  ASSERT_EQ(lstat(event_spool::RecordPath(kSpool, 2).c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
}

// Per-channel deliveries for the backlog test below.
std::mutex g_channelLock;
std::vector<uint64_t> g_watcherGot;
std::vector<uint64_t> g_latecomerGot;
void WatcherHandler(sts_event_v11_t* ev) {
  std::lock_guard<std::mutex> hold(g_channelLock);
  g_watcherGot.push_back(ev->ev_seqno);
}
void LatecomerHandler(sts_event_v11_t* ev) {
  std::lock_guard<std::mutex> hold(g_channelLock);
  g_latecomerGot.push_back(ev->ev_seqno);
}
size_t Got(const std::vector<uint64_t>& got) {
  std::lock_guard<std::mutex> hold(g_channelLock);
  return got.size();
}

// Events 1 to 10 wait and the monitor has passed them (a channel open since before has had them);
// then seq.dat is lost, emptied or set back, and a push channel from 1 starts. Its backlog ends
// no earlier than the number the monitor has reached: it gets 1 to 10, then 11 once added.
TEST(EventSpoolThreads, BacklogOfAChannelStartedWhileTheSequenceFileIsDamagedArrivesWhole) {
  FastTiming();
  struct Case {
    const char* what;
    void (*damage)();
  } cases[] = {
      {"missing", [] { ASSERT_EQ(unlink((kSpool + "seq.dat").c_str()), 0); }},
      {"empty", [] { ASSERT_EQ(truncate((kSpool + "seq.dat").c_str(), 0), 0); }},
      {"behind", [] { WriteFile(kSpool + "seq.dat", SeqBytes(2)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> hold(g_channelLock);
      g_watcherGot.clear();
      g_latecomerGot.clear();
    }
    EventServer spool(kServer);
    const uint64_t base = SeqInFile();
    Channel watcher(0, base + 1);
    watcher.handle.handler = WatcherHandler;
    ASSERT_EQ(spool.SubscribeEvent(&watcher.handle), STS_EOK);
    // Its backlog over before the events come: the monitor delivers them, so it has passed them.
    ASSERT_TRUE(WaitFor([&] { return __atomic_load_n(&watcher.handle.pushing, __ATOMIC_ACQUIRE) == 0; }));
    for (int i = 1; i <= 10; ++i) ASSERT_EQ(spool.AddEvent(MakeEvent(1, "old" + std::to_string(i))), STS_EOK);
    ASSERT_TRUE(WaitFor([] { return Got(g_watcherGot) == 10; }));

    c.damage();
    Channel latecomer(0, base + 1);
    latecomer.handle.handler = LatecomerHandler;
    ASSERT_EQ(spool.SubscribeEvent(&latecomer.handle), STS_EOK);
    ASSERT_TRUE(WaitFor([&] { return __atomic_load_n(&latecomer.handle.pushing, __ATOMIC_ACQUIRE) == 0; }));
    ASSERT_EQ(spool.AddEvent(MakeEvent(1, "new")), STS_EOK);
    EXPECT_TRUE(WaitFor([] { return Got(g_latecomerGot) >= 11; }));
    ASSERT_EQ(spool.UnsubscribeEvent(&latecomer.handle), STS_EOK);
    ASSERT_EQ(spool.UnsubscribeEvent(&watcher.handle), STS_EOK);
    std::vector<uint64_t> expected;
    for (uint64_t n = base + 1; n <= base + 11; ++n) expected.push_back(n);
    std::lock_guard<std::mutex> hold(g_channelLock);
    EXPECT_EQ(g_latecomerGot, expected);
  }
}

// ---- a mark raise that fails beside a stray mark ----

// Plants a folder under the name of the mark of number 6 once the add's record stands (another
// process of the host doing so between the add's look at that name and its raise).
void PlantFolderAtMarkSix(int step) {
  if (step != static_cast<int>(event_spool::AddStep::FilesFlushed)) return;
  (void)mkdir((kSpool + "seq.high.6").c_str(), 0700);
}

// Events 1..5 stand, and a stray mark lies one number beyond the stray distance of seq.dat's 5
// (the add sets it aside). The raise of the mark to 6 fails (a folder took its name): the add
// may report 6 only if a real mark covers it. Once event 6 is delivered and seq.dat emptied,
// number 6 must not be given out again.
TEST(EventSpool, ReviewAStrayMarkNeverCoversANumberWhoseMarkCannotBeRaised) {
  LogFolder();
  {
    EventServer create(kServer);  // the spool folder stands
  }
  // A new spool: the files of earlier cases go (names only: unlink follows no link).
  std::vector<std::string> names;
  ASSERT_TRUE(velmora::VisitFolder(kSpool, [&](int, const struct dirent& entry) {
    names.push_back(entry.d_name);
    return velmora::Listing::Next;
  }));
  for (const std::string& name : names) (void)unlink((kSpool + name).c_str());
  const std::string stray = kSpool + "seq.high." + std::to_string(6 + event_spool::STRAY_NUMBER_DISTANCE);
  {
    EventServer spool(kServer);
    for (int i = 1; i <= 5; ++i) ASSERT_EQ(spool.AddEvent(MakeEvent(1, "old" + std::to_string(i))), STS_EOK);
    WriteFile(stray, "");
    GetTestSeams().atEventAddStep = PlantFolderAtMarkSix;
    uint64_t taken = 0;
    const int rc = spool.AddEvent(MakeEvent(1, "sixth"), nullptr, &taken);
    GetTestSeams().atEventAddStep = nullptr;
    (void)rmdir((kSpool + "seq.high.6").c_str());  // the planter goes
    if (rc != STS_EOK) {
      (void)unlink(stray.c_str());
      return;  // not reported: nothing to keep
    }
    ASSERT_LE(taken, 8u) << "the add took a number beside the stray";
    for (uint64_t n = 1; n <= taken; ++n) (void)unlink(event_spool::RecordPath(kSpool, n).c_str());  // delivered
    WriteFile(kSpool + "seq.dat", "");  // emptied
    uint64_t next = 0;
    ASSERT_EQ(spool.AddEvent(MakeEvent(1, "after"), nullptr, &next), STS_EOK);
    EXPECT_GT(next, taken) << "number " << taken << " given out a second time";
  }
  (void)unlink(stray.c_str());
}

}  // namespace

namespace {

// What another process of the host plants under the name of mark 6 between the add's look at
// that name and its raise of the mark.
enum class Planted { Folder, Link, Fifo };
std::atomic<int> g_plantKind{0};
const std::string kOutside = kSpool + "../outside-target";

void PlantAtMarkSix(int step) {
  if (step != static_cast<int>(event_spool::AddStep::FilesFlushed)) return;
  const std::string name = kSpool + "seq.high.6";
  switch (static_cast<Planted>(g_plantKind.load())) {
    case Planted::Folder: (void)mkdir(name.c_str(), 0700); break;
    case Planted::Link: (void)symlink(kOutside.c_str(), name.c_str()); break;
    case Planted::Fifo: (void)mkfifo(name.c_str(), 0600); break;
  }
}

mode_t EntryType(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

}  // namespace

// The raise of the mark to 6 meets an entry planted after the add looked at that name: the entry
// is never replaced, the writer's own mark 5 covers nothing beyond 5, and an entry that is no
// regular file is no mark; so the add fails and stores nothing, and the next add does not reuse
// a number that anyone saw.
TEST(EventSpool, AnEntryPlantedAtTheMarksNameFailsTheAddAndStaysAsItIs) {
  const struct {
    Planted kind;
    mode_t type;
  } cases[] = {{Planted::Folder, S_IFDIR}, {Planted::Link, S_IFLNK}, {Planted::Fifo, S_IFIFO}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    const std::string mark6 = kSpool + "seq.high.6";
    {
      EventServer spool(kServer);  // the spool folder stands
      // A new spool: the files of the former case go (names only: unlink follows no link).
      std::vector<std::string> names;
      ASSERT_TRUE(velmora::VisitFolder(kSpool, [&](int, const struct dirent& entry) {
        names.push_back(entry.d_name);
        return velmora::Listing::Next;
      }));
      for (const std::string& name : names) (void)unlink((kSpool + name).c_str());
      (void)rmdir(mark6.c_str());
    }
    WriteFile(kOutside, "outside");
    EventServer spool(kServer);
    for (int i = 1; i <= 5; ++i) ASSERT_EQ(spool.AddEvent(MakeEvent(1, "old" + std::to_string(i))), STS_EOK);
    ASSERT_TRUE(IsRegularFile(kSpool + "seq.high.5"));
    g_plantKind = static_cast<int>(c.kind);
    GetTestSeams().atEventAddStep = PlantAtMarkSix;
    uint64_t taken = 0;
    const int rc = spool.AddEvent(MakeEvent(1, "sixth"), nullptr, &taken);
    GetTestSeams().atEventAddStep = nullptr;
    EXPECT_NE(rc, STS_EOK) << "the add reported number " << taken << " with no regular mark covering it";
    EXPECT_EQ(EntryType(mark6), c.type) << "the planted entry was replaced";
    EXPECT_EQ(ReadFile(kOutside), "outside");
    EXPECT_EQ(ReadFile(kSpool + "seq.dat"), SeqBytes(5)) << "a number without a mark was stored";
    EXPECT_FALSE(Exists(event_spool::RecordPath(kSpool, 6)));
    EXPECT_TRUE(IsRegularFile(kSpool + "seq.high.5")) << "the writer's mark went without another in place";
    if (EntryType(mark6) == S_IFDIR) {
      (void)rmdir(mark6.c_str());
    } else {
      (void)unlink(mark6.c_str());
    }
  }
  (void)unlink(kOutside.c_str());
}

namespace {

// Lines of the log since `from` that hold `what`.
size_t LoggedLines(size_t from, const std::string& what) {
  const std::string text = LogText().substr(std::min(from, LogText().size()));
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Record n of the spool stays unreadable: its name shows a file whose every read fails with EIO
// (the reading process's own memory at address 0, as a bad block would).
struct UnreadableRecord {
  std::string path;
  bool made = false;
  explicit UnreadableRecord(uint64_t n) : path(event_spool::RecordPath(kSpool, n)) {
    made = mount("/proc/self/mem", path.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~UnreadableRecord() {
    if (made) (void)umount2(path.c_str(), MNT_DETACH);
  }
};

}  // namespace

// A record that stays unreadable holds the readers at its number for the hold-back time only:
// then they go on past it, with one ERR record naming the number and where the record stays. The
// records about it are bounded, whatever the number of passes.
TEST(EventSpool, RecordThatStaysUnreadableStopsNoChannelForEver) {
  struct Case {
    const char* what;
    int holdMs;
    std::vector<std::string> pulled;
    size_t errors;
  } cases[] = {
      {"within the hold-back time", 3600 * 1000, {"one"}, 0},
      {"after the hold-back time", 0, {"one", "three"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GetEventServerTiming().unreadableHoldMs = c.holdMs;
    {
      EventServer spool(kServer);
      sts_evseqno_v11_t first = 0;
      ASSERT_EQ(spool.AddEvent(MakeEvent(1, "one"), nullptr, &first), STS_EOK);
      for (const char* tag : {"two", "three"}) ASSERT_EQ(spool.AddEvent(MakeEvent(1, tag)), STS_EOK);
      const size_t logged = LogText().size();  // before the monitor may meet the record
      UnreadableRecord bad(first + 1);
      ASSERT_TRUE(bad.made) << strerror(errno);
      Channel pull(0, first);
      std::vector<std::string> pulled;
      sts_event_v11_t ev;
      for (int pass = 0; pass < 50; ++pass) {
        if (spool.GetEvent(&pull.handle, &ev) == STS_EOK) pulled.push_back(ev.op_name.op_name);
      }
      EXPECT_EQ(pulled, c.pulled);
      EXPECT_LE(LoggedLines(logged, bad.path + " cannot be read now"), 1u) << "one record when first held back";
      EXPECT_EQ(LoggedLines(logged, "Event " + std::to_string(first + 1) + " is not delivered: its record stays "
                                    "unreadable at " + bad.path),
                c.errors);
    }
  }
  GetEventServerTiming().unreadableHoldMs = 60000;
}

// The monitor goes on past it as well: a push channel gets the events after it.
TEST(EventSpoolThreads, PushChannelGoesOnPastARecordThatStaysUnreadable) {
  FastTiming();
  GetEventServerTiming().unreadableHoldMs = 0;
  {
    EventServer spool(kServer);
    for (const char* tag : {"one", "two", "three"}) ASSERT_EQ(spool.AddEvent(MakeEvent(1, tag)), STS_EOK);
    UnreadableRecord bad(2);
    ASSERT_TRUE(bad.made) << strerror(errno);
    Channel push(0, 1);
    ASSERT_EQ(spool.SubscribeEvent(&push.handle), STS_EOK);
    (void)WaitForDeliveries(2);
    ASSERT_EQ(spool.UnsubscribeEvent(&push.handle), STS_EOK);
  }
  GetEventServerTiming().unreadableHoldMs = 60000;
  std::lock_guard<std::mutex> hold(g_delivered.lock);
  EXPECT_EQ(g_delivered.tags, (std::vector<std::string>{"one", "three"}));
}

// The monitor's own pass goes on past it too, for a channel whose backlog has ended: the
// monitor is held in its delivery of the first event (the host's callback waits) while the
// next two are added and the first of them is made unreadable.
std::atomic<bool> g_monitorGateOpen{true};
std::atomic<bool> g_monitorAtGate{false};
void GatedHandler(sts_event_v11_t* ev) {
  RecordingHandler(ev);
  g_monitorAtGate = true;
  while (!g_monitorGateOpen.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool WaitUntil(const std::function<bool()>& done, int seconds = 60) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

TEST(EventSpoolThreads, MonitorGoesOnPastARecordThatStaysUnreadable) {
  FastTiming();
  GetEventServerTiming().unreadableHoldMs = 0;
  {
    std::lock_guard<std::mutex> hold(g_delivered.lock);
    g_delivered.numbers.clear();
    g_delivered.tags.clear();
  }
  {
    EventServer spool(kServer);
    sts_evseqno_v11_t first = 0;
    ASSERT_EQ(spool.AddEvent(MakeEvent(1, "zero"), nullptr, &first), STS_EOK);
    Channel push(0, first + 1);  // nothing of it is backlog
    push.handle.handler = GatedHandler;
    ASSERT_EQ(spool.SubscribeEvent(&push.handle), STS_EOK);
    ASSERT_TRUE(WaitUntil([&] { return __atomic_load_n(&push.handle.pushing, __ATOMIC_ACQUIRE) == 0; }))
        << "the monitor never took the channel over";
    g_monitorGateOpen = false;
    g_monitorAtGate = false;
    ASSERT_EQ(spool.AddEvent(MakeEvent(1, "one")), STS_EOK);
    const bool atGate = WaitUntil([] { return g_monitorAtGate.load(); });
    if (atGate) {
      for (const char* tag : {"two", "three"}) EXPECT_EQ(spool.AddEvent(MakeEvent(1, tag)), STS_EOK);
    }
    UnreadableRecord bad(first + 2);
    g_monitorGateOpen = true;
    ASSERT_TRUE(atGate) << "the monitor did not deliver the first event";
    ASSERT_TRUE(bad.made) << strerror(errno);
    (void)WaitForDeliveries(2);
    ASSERT_EQ(spool.UnsubscribeEvent(&push.handle), STS_EOK);
  }
  GetEventServerTiming().unreadableHoldMs = 60000;
  std::lock_guard<std::mutex> hold(g_delivered.lock);
  EXPECT_EQ(g_delivered.tags, (std::vector<std::string>{"one", "three"}));
}

// A record that failed one read, was then read and delivered, and fails one read again later
// (a second moment of too many open files) is held back again in full: the earlier hold-back
// does not count, and a channel that meets the record then does not go past it at once.
TEST(EventSpool, ARecordReadBetweenTwoFailuresIsHeldBackAgain) {
  GetEventServerTiming().unreadableHoldMs = 1000;
  {
    EventServer spool(kServer);
    sts_evseqno_v11_t first = 0;
    ASSERT_EQ(spool.AddEvent(MakeEvent(1, "one"), nullptr, &first), STS_EOK);
    for (const char* tag : {"two", "three"}) ASSERT_EQ(spool.AddEvent(MakeEvent(1, tag)), STS_EOK);
    sts_event_v11_t ev;
    Channel early(0, first + 1);
    {
      UnreadableRecord bad(first + 1);
      ASSERT_TRUE(bad.made) << strerror(errno);
      EXPECT_EQ(spool.GetEvent(&early.handle, &ev), STS_CODE_NO_EVENTS) << "held back at its first failure";
    }
    ASSERT_EQ(spool.GetEvent(&early.handle, &ev), STS_EOK);
    EXPECT_STREQ(ev.op_name.op_name, "two");
    usleep(1100 * 1000);  // the first failure is older than the hold-back time now
    UnreadableRecord bad(first + 1);
    ASSERT_TRUE(bad.made) << strerror(errno);
    Channel late(0, first + 1);
    const int rc = spool.GetEvent(&late.handle, &ev);
    EXPECT_EQ(rc, STS_CODE_NO_EVENTS) << "a record that failed one read was passed at once: "
                                      << (rc == STS_EOK ? ev.op_name.op_name : "");
    EXPECT_EQ(late.handle.next_seqno, first + 1);
  }
  GetEventServerTiming().unreadableHoldMs = 60000;
}
