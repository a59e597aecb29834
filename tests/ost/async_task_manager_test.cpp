// The task manager with task kinds of the test's own (the Task interface is the seam): the task
// states, collection by id and by name, cancels, a task that throws, status events read back
// from a real event spool, the copy-name registry, and several host threads at once.
#include <errno.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "events/AsyncTask.h"
#include "events/AsyncTaskManager.h"
#include "common/Common.h"
#include "copy/CopyTasks.h"
#include "events/EventSpool.h"
#include "events/ServerEventCalls.h"
#include "events/ServerUse.h"
#include "base/TestSeams.h"
#include "lsu/VelmoraStorageServer.h"
#include "ost/sts_status.h"
#include "ost/stsp_handles.h"
#include "ost/stspi_entry_points.h"

namespace {

// Runs record their id here; the worker runs one task at a time, the lock orders the reads.
struct RunLog {
  std::mutex lock;
  std::vector<int> order;
  void Add(int id) {
    std::lock_guard<std::mutex> hold(lock);
    order.push_back(id);
  }
  std::vector<int> Get() {
    std::lock_guard<std::mutex> hold(lock);
    return order;
  }
};

// A task that ends with a chosen result (or throws) and counts its destruction.
class FakeTask : public Task {
 public:
  FakeTask(int id, sts_uint64_t bytes, int code, RunLog* log = nullptr, std::atomic<int>* destroyed = nullptr,
           bool throws = false)
      : id_(id), bytes_(bytes), code_(code), log_(log), destroyed_(destroyed), throws_(throws) {}
  ~FakeTask() override {
    if (destroyed_ != nullptr) ++*destroyed_;
  }
  void run() override {
    if (log_ != nullptr) log_->Add(id_);
    if (throws_) throw std::runtime_error("task failed on purpose");
    sts_aioresult_v11_t r = getResult();
    r.aio_bytes_transferred = bytes_;
    r.aio_status = code_;
    setResult(r);
  }

 private:
  int id_;
  sts_uint64_t bytes_;
  int code_;
  RunLog* log_;
  std::atomic<int>* destroyed_;
  bool throws_;
};

// A task whose run holds the worker until the test opens the gate; the gate also tells the test
// that the run has begun. A gate left shut opens by itself after a generous bound, so that a
// manager that blocks the host during a run fails the test instead of hanging it.
class Gate {
 public:
  void Enter() {
    std::unique_lock<std::mutex> hold(lock_);
    started_ = true;
    changed_.notify_all();
    openedByTest_ = changed_.wait_for(hold, std::chrono::seconds(10), [this] { return open_; });
  }
  void WaitStarted() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return started_; });
  }
  void Open() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    changed_.notify_all();
  }
  bool OpenedByTest() {
    std::lock_guard<std::mutex> hold(lock_);
    return openedByTest_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool started_ = false;
  bool open_ = false;
  bool openedByTest_ = false;
};

class GatedTask : public Task {
 public:
  GatedTask(Gate* gate, std::atomic<int>* destroyed) : gate_(gate), destroyed_(destroyed) {}
  ~GatedTask() override { ++*destroyed_; }
  void run() override {
    gate_->Enter();
    sts_aioresult_v11_t r = getResult();
    r.aio_bytes_transferred = 123;
    r.aio_status = STS_EOK;
    setResult(r);
  }

 private:
  Gate* gate_;
  std::atomic<int>* destroyed_;
};

sts_aioresult_v11_t Marked() {
  sts_aioresult_v11_t r;
  std::memset(&r, 0xee, sizeof(r));
  return r;
}

bool IsMarked(const sts_aioresult_v11_t& r) {
  sts_aioresult_v11_t m = Marked();
  return std::memcmp(&r, &m, sizeof(r)) == 0;
}

void StartLog() {
  for (const char* dir : {"/opt/Velmora/conf", "/opt/Velmora/log"}) {
    ASSERT_TRUE(mkdir(dir, 0755) == 0 || errno == EEXIST);
  }
  std::ofstream("/opt/Velmora/conf/ost_conf.xml") << "<Config><System><log_level value=\"0\"/></System></Config>\n";
  ost_common::InitCommonModules();
}

std::string LogText() {
  std::ifstream in("/opt/Velmora/log/Velmora.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class AsyncTaskManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartLog();
    manager.reset(new AsyncTaskManager());
  }
  // Waits until every task queued so far has run, without collecting them: a marker task is
  // queued and collected (the worker takes tasks in order of arrival).
  void Drain() {
    auto* marker = new FakeTask(-1, 0, 0);
    manager->addTask(marker);
    sts_aioresult_v11_t r;
    ASSERT_EQ(manager->waitTaskResult(marker, 1, &r), STS_EOK);
  }
  std::unique_ptr<AsyncTaskManager> manager;
  RunLog log;
  std::atomic<int> destroyed{0};
};

// The event code reaches a storage server only through calls lsu/ hands down at load: one that
// was not handed down fails with an ERR record, never as a silent "nothing to do".
TEST(ServerEventCallsUnset, EachCallNotHandedDownFailsLoudly) {
  StartLog();
  const ServerEventCalls handedDown = GetServerEventCalls();
  SetServerEventCalls(ServerEventCalls());
  std::string name;
  sts_event_v11_t event;
  std::memset(&event, 0, sizeof event);
  const bool named = GetServerEventCalls().serverName(nullptr, name);
  const int read = GetServerEventCalls().getEvent(nullptr, nullptr, &event);
  const int added = GetServerEventCalls().addEvent(nullptr, event);
  SetServerEventCalls(handedDown);
  EXPECT_FALSE(named);
  EXPECT_EQ(read, STS_EINTERNAL);
  EXPECT_EQ(added, STS_EINTERNAL);
  const std::string log = LogText();
  for (const char* text : {"the server's name is not known", "no event of the server can be read",
                           "the event is not added to the server's spool"}) {
    EXPECT_NE(log.find(std::string("No storage-server call is handed down to the event code: ") + text),
              std::string::npos) << text;
  }
}

TEST_F(AsyncTaskManagerTest, StatesOfOneTaskById) {
  GetTestSeams().holdAsyncWorker = true;
  auto* task = new FakeTask(1, 4096, STS_EOK, &log, &destroyed);
  ASSERT_EQ(manager->addTask(task), STS_EOK);

  // Queued: 0 with {0, 2060005}; the task stays listed however often the host asks.
  for (int i = 0; i < 2; ++i) {
    sts_aioresult_v11_t r = Marked();
    ASSERT_EQ(manager->waitTaskResult(task, 0, &r), STS_EOK);
    EXPECT_EQ(r.aio_bytes_transferred, 0u);
    EXPECT_EQ(r.aio_status, STS_CODE_BUSY);
  }
  EXPECT_EQ(destroyed.load(), 0);

  // A wait with the flag returns once the worker has run it, with the final result.
  std::thread release([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    GetTestSeams().holdAsyncWorker = false;
  });
  sts_aioresult_v11_t r = Marked();
  ASSERT_EQ(manager->waitTaskResult(task, 1, &r), STS_EOK);
  release.join();
  EXPECT_EQ(r.aio_bytes_transferred, 4096u);
  EXPECT_EQ(r.aio_status, STS_EOK);
  EXPECT_EQ(destroyed.load(), 1);

  // Collected: the id is no longer listed, and the record is left alone.
  r = Marked();
  EXPECT_EQ(manager->waitTaskResult(task, 0, &r), STS_EINVAL);
  EXPECT_EQ(manager->waitTaskResult(task, 1, &r), STS_EINVAL);
  EXPECT_EQ(manager->cancelTask(task), STS_EINVAL);
  EXPECT_TRUE(IsMarked(r));
}

TEST_F(AsyncTaskManagerTest, CancelRemovesOnlyTasksThatHaveNotStarted) {
  GetTestSeams().holdAsyncWorker = true;
  auto* cancelled = new FakeTask(1, 1, STS_EOK, &log, &destroyed);
  auto* kept = new FakeTask(2, 2, STS_EINVAL, &log, &destroyed);
  manager->addTask(cancelled);
  manager->addTask(kept);
  EXPECT_EQ(manager->cancelTask(cancelled), STS_EOK);
  EXPECT_EQ(destroyed.load(), 1);
  sts_aioresult_v11_t r = Marked();
  EXPECT_EQ(manager->waitTaskResult(cancelled, 0, &r), STS_EINVAL);
  EXPECT_TRUE(IsMarked(r));
  GetTestSeams().holdAsyncWorker = false;
  Drain();
  EXPECT_EQ(log.Get(), std::vector<int>{2});  // the cancelled task never ran
  // Finished and not collected: the cancel fails and the result waits for its wait.
  EXPECT_EQ(manager->cancelTask(kept), STS_EINVAL);
  ASSERT_EQ(manager->waitTaskResult(kept, 0, &r), STS_EOK);
  EXPECT_EQ(r.aio_status, STS_EINVAL);
  EXPECT_EQ(r.aio_bytes_transferred, 2u);
}

TEST_F(AsyncTaskManagerTest, TasksRunOneAtATimeInOrderOfArrival) {
  GetTestSeams().holdAsyncWorker = true;
  std::vector<FakeTask*> tasks;
  for (int id = 1; id <= 6; ++id) {
    tasks.push_back(new FakeTask(id, id, STS_EOK, &log));
    manager->addTask(tasks.back());
  }
  GetTestSeams().holdAsyncWorker = false;
  sts_aioresult_v11_t r;
  ASSERT_EQ(manager->waitTaskResult(tasks.back(), 1, &r), STS_EOK);
  EXPECT_EQ(log.Get(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  for (size_t i = 0; i + 1 < tasks.size(); ++i) {
    ASSERT_EQ(manager->waitTaskResult(tasks[i], 0, &r), STS_EOK);
    EXPECT_EQ(r.aio_bytes_transferred, i + 1);
  }
}

TEST_F(AsyncTaskManagerTest, OperationEndingWithBusyCodeIsFinishedAndCollected) {
  auto* task = new FakeTask(1, 10, STS_CODE_BUSY, nullptr, &destroyed);
  manager->addTask(task);
  sts_aioresult_v11_t r;
  ASSERT_EQ(manager->waitTaskResult(task, 1, &r), STS_EOK);  // does not poll forever
  EXPECT_EQ(r.aio_status, STS_CODE_BUSY);
  EXPECT_EQ(r.aio_bytes_transferred, 10u);
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(manager->waitTaskResult(task, 0, &r), STS_EINVAL);
}

TEST_F(AsyncTaskManagerTest, TaskThatThrowsGivesSoftwareErrorAndLeavesTheManagerUsable) {
  auto* failing = new FakeTask(1, 99, STS_EOK, &log, nullptr, true);
  auto* next = new FakeTask(2, 5, STS_EOK, &log);
  manager->addTask(failing);
  manager->addTask(next);
  sts_aioresult_v11_t r;
  ASSERT_EQ(manager->waitTaskResult(failing, 1, &r), STS_EOK);
  EXPECT_EQ(r.aio_bytes_transferred, 0u);
  EXPECT_EQ(r.aio_status, STS_EINTERNAL);
  ASSERT_EQ(manager->waitTaskResult(next, 1, &r), STS_EOK);
  EXPECT_EQ(r.aio_status, STS_EOK);
  EXPECT_EQ(log.Get(), (std::vector<int>{1, 2}));
  EXPECT_NE(LogText().find("Asynchronous task failed: unexpected exception: task failed on purpose"),
            std::string::npos);
}

TEST_F(AsyncTaskManagerTest, NamedTasks) {
  GetTestSeams().holdAsyncWorker = true;
  std::atomic<int> refusedDestroyed{0};
  ASSERT_EQ(manager->addTask(new FakeTask(1, 11, STS_EOK, &log, &destroyed), "job"), STS_EOK);
  // A second task under a registered name is refused, destroyed and never run.
  EXPECT_EQ(manager->addTask(new FakeTask(2, 22, STS_EOK, &log, &refusedDestroyed), "job"), STS_EINVAL);
  EXPECT_EQ(refusedDestroyed.load(), 1);
  // The empty name is a name like any other.
  ASSERT_EQ(manager->addTask(new FakeTask(3, 33, STS_EOK, &log, &destroyed), ""), STS_EOK);
  EXPECT_EQ(manager->addTask(new FakeTask(4, 44, STS_EOK, &log, &refusedDestroyed), ""), STS_EINVAL);
  // Cancelled by name while queued: the name is free again.
  ASSERT_EQ(manager->addTask(new FakeTask(5, 55, STS_EOK, &log, &destroyed), "cancel-me"), STS_EOK);
  EXPECT_EQ(manager->cancelTask("cancel-me"), STS_EOK);
  EXPECT_EQ(manager->cancelTask("cancel-me"), STS_EINVAL);
  ASSERT_EQ(manager->addTask(new FakeTask(6, 66, STS_EOK, &log, &destroyed), "cancel-me"), STS_EOK);

  sts_aioresult_v11_t r = Marked();
  ASSERT_EQ(manager->waitTaskResult("job", 0, &r), STS_EOK);
  EXPECT_EQ(r.aio_status, STS_CODE_BUSY);
  GetTestSeams().holdAsyncWorker = false;
  ASSERT_EQ(manager->waitTaskResult("job", 1, &r), STS_EOK);
  EXPECT_EQ(r.aio_bytes_transferred, 11u);
  EXPECT_EQ(r.aio_status, STS_EOK);
  // Collected by the named wait: the name is gone and can be used again.
  r = Marked();
  EXPECT_EQ(manager->waitTaskResult("job", 0, &r), STS_EINVAL);
  EXPECT_TRUE(IsMarked(r));
  EXPECT_EQ(manager->cancelTask("job"), STS_EINVAL);
  ASSERT_EQ(manager->addTask(new FakeTask(7, 77, STS_EOK, &log, &destroyed), "job"), STS_EOK);
  ASSERT_EQ(manager->waitTaskResult("job", 1, &r), STS_EOK);
  EXPECT_EQ(r.aio_bytes_transferred, 77u);
  ASSERT_EQ(manager->waitTaskResult("", 1, &r), STS_EOK);
  EXPECT_EQ(r.aio_bytes_transferred, 33u);
  ASSERT_EQ(manager->waitTaskResult("cancel-me", 1, &r), STS_EOK);
  EXPECT_EQ(r.aio_bytes_transferred, 66u);
  EXPECT_EQ(manager->waitTaskResult("never-added", 1, &r), STS_EINVAL);
  EXPECT_EQ(log.Get(), (std::vector<int>{1, 3, 6, 7}));
  EXPECT_EQ(destroyed.load(), 5);
}

// Status events read back from the server's spool, as a pull channel would see them.
class TaskStatusEvents : public AsyncTaskManagerTest {
 protected:
  void SetUp() override {
    AsyncTaskManagerTest::SetUp();
    server.reset(new VelmoraStorageServer("Velmora:127.0.0.1"));
    handle.server = server.get();
    handle.session = nullptr;
  }
  void TearDown() override { manager.reset(); }
  sts_event_v11_t Stored(sts_evseqno_v11_t n) {
    sts_event_v11_t ev;
    std::memset(&ev, 0, sizeof(ev));
    EXPECT_EQ(event_spool::ReadEvent(server->GetEventServerPath(), n, &ev), STS_EOK);
    return ev;
  }
  std::unique_ptr<VelmoraStorageServer> server;
  stsp_server_handle_s handle;
};

TEST_F(TaskStatusEvents, QueuedAndFinishedTasksAndClosedServer) {
  GetTestSeams().holdAsyncWorker = true;
  ASSERT_EQ(manager->addTask(new FakeTask(1, 8192, STS_EOK), "backup-42"), STS_EOK);
  ASSERT_EQ(manager->requestTaskStatus(&handle, "backup-42"), STS_EOK);
  sts_event_v11_t ev = Stored(1);
  EXPECT_EQ(ev.version, 11u);
  EXPECT_EQ(ev.ev_seqno, 1u);
  EXPECT_EQ(ev.event_type, 3u);  // the status mark 2, and 1 added by the storage server
  EXPECT_EQ(ev.payload_length, 1u);
  EXPECT_STREQ(ev.op_name.op_name, "backup-42");
  EXPECT_EQ(ev.result.aio_bytes_transferred, 0u);
  EXPECT_EQ(ev.result.aio_status, STS_CODE_BUSY);

  GetTestSeams().holdAsyncWorker = false;
  Drain();
  ASSERT_EQ(manager->requestTaskStatus(&handle, "backup-42"), STS_EOK);
  ev = Stored(2);
  EXPECT_EQ(ev.result.aio_bytes_transferred, 8192u);
  EXPECT_EQ(ev.result.aio_status, STS_EOK);
  EXPECT_EQ(manager->requestTaskStatus(&handle, "unknown"), STS_EINVAL);

  // The host closed the server: nothing is posted, an ERR record says why, the task stays.
  handle.server = nullptr;
  EXPECT_EQ(manager->requestTaskStatus(&handle, "backup-42"), STS_EINVAL);
  EXPECT_NE(LogText().find("Status event of task backup-42 skipped: its storage server is closed"),
            std::string::npos);
  EXPECT_EQ(event_spool::ReadSeqNumber(server->GetEventServerPath()), 2u);
  sts_aioresult_v11_t r;
  ASSERT_EQ(manager->waitTaskResult("backup-42", 0, &r), STS_EOK);
  EXPECT_EQ(r.aio_bytes_transferred, 8192u);
}

// A status request whose event cannot be stored in the server's spool is no success: the host
// would wait for an event that never comes.
TEST_F(TaskStatusEvents, StatusWhoseEventCannotBeStoredFails) {
  GetTestSeams().holdAsyncWorker = true;
  ASSERT_EQ(manager->addTask(new FakeTask(1, 8192, STS_EOK), "backup-43"), STS_EOK);
  ASSERT_EQ(manager->requestTaskStatus(&handle, "backup-43"), STS_EOK);  // makes the spool
  GetTestSeams().failSeqWrites = true;
  const int rc = manager->requestTaskStatus(&handle, "backup-43");
  GetTestSeams().failSeqWrites = false;
  EXPECT_NE(rc, STS_EOK);
  EXPECT_EQ(event_spool::ReadSeqNumber(server->GetEventServerPath()), 1u);
  GetTestSeams().holdAsyncWorker = false;
  Drain();
}

// A server whose status events are heard by a host that collects the task at once.
class CollectingServer : public VelmoraStorageServer {
 public:
  CollectingServer(AsyncTaskManager* manager, const std::string& name)
      : VelmoraStorageServer("Velmora:127.0.0.1"), m_manager(manager), m_name(name) {}
  int AddEvent(sts_event_v11_t event) override {
    collected = m_manager->waitTaskResult(m_name, 0, &heard);
    return VelmoraStorageServer::AddEvent(event);
  }
  int collected = -1;
  sts_aioresult_v11_t heard = Marked();

 private:
  AsyncTaskManager* m_manager;
  std::string m_name;
};

stsp_lsu_v7_t LsuOn(stsp_server_handle_s* handle) {
  stsp_lsu_v7_t lsu;
  std::memset(&lsu, 0, sizeof(lsu));
  lsu.server_handle = handle;
  std::strcpy(lsu.lsu_name, "fsA");
  return lsu;
}

sts_image_def_v10_t ImageNamed(const char* name) {
  sts_image_def_v10_t def;
  std::memset(&def, 0, sizeof(def));
  std::strcpy(def.image_name, name);
  std::strcpy(def.image_date, "1");
  return def;
}

// Queues a named copy of image c_C1_F1 of LSU fsA of `handle` onto itself.
int QueueNamedCopy(AsyncTaskManager& manager, stsp_server_handle_s* handle, const char* name) {
  stsp_lsu_v7_t lsu = LsuOn(handle);
  sts_image_def_v10_t image = ImageNamed("c_C1_F1");
  sts_opname_v11_t opname;
  std::memset(&opname, 0, sizeof(opname));
  return manager.addTask(new CopyImageTask(&lsu, &image, &lsu, &image, name, opname, 0), name);
}

// A named copy's status event comes once its result is stored and the task finished: the host
// that collects on the event gets the copy's result (the copy fails here: no appliance answers).
void ExpectCollectedOnItsEvent(AsyncTaskManager& manager, CollectingServer& server, const char* name) {
  ASSERT_EQ(server.collected, STS_EOK);
  EXPECT_NE(server.heard.aio_status, STS_CODE_BUSY);
  EXPECT_NE(server.heard.aio_status, 0);
  sts_event_v11_t ev;
  std::memset(&ev, 0, sizeof(ev));
  ASSERT_EQ(event_spool::ReadEvent(server.GetEventServerPath(), 1, &ev), STS_EOK);
  EXPECT_STREQ(ev.op_name.op_name, name);
  EXPECT_EQ(ev.result.aio_status, server.heard.aio_status);
  sts_aioresult_v11_t r;
  EXPECT_EQ(manager.waitTaskResult(name, 0, &r), STS_EINVAL);  // collected on the event
}

TEST_F(AsyncTaskManagerTest, NamedCopyIsCollectedOnItsEvent) {
  CollectingServer server(manager.get(), "copy-7");
  stsp_server_handle_s handle{&server, nullptr};
  ASSERT_EQ(QueueNamedCopy(*manager, &handle, "copy-7"), STS_EOK);
  Drain();
  ExpectCollectedOnItsEvent(*manager, server, "copy-7");
}

// The end of a named copy likewise (it fails here: no copy was started on the image).
TEST_F(AsyncTaskManagerTest, NamedEndOfCopyIsCollectedOnItsEvent) {
  CollectingServer server(manager.get(), "end-7");
  stsp_server_handle_s handle{&server, nullptr};
  stsp_image_handle_s image;
  std::memset(&image, 0, sizeof(image));
  image.lsu = LsuOn(&handle);
  ASSERT_EQ(manager->addTask(new EndCopyImageTask(&image, "end-7"), "end-7"), STS_EOK);
  Drain();
  ExpectCollectedOnItsEvent(*manager, server, "end-7");
}

// The host closes the server while a named copy is queued: the copy's status post never reaches
// the destroyed server (ASan build), and says why it was skipped.
TEST_F(AsyncTaskManagerTest, ServerClosedWhileANamedCopyIsQueued) {
  stsp_server_handle_s* handle = new stsp_server_handle_s{new VelmoraStorageServer("Velmora:127.0.0.1"), nullptr};
  GetTestSeams().holdAsyncWorker = true;
  ASSERT_EQ(QueueNamedCopy(*manager, handle, "copy-8"), STS_EOK);
  ASSERT_EQ(stspi_close_server_v11(handle), STS_EOK);
  GetTestSeams().holdAsyncWorker = false;
  sts_aioresult_v11_t r;
  ASSERT_EQ(manager->waitTaskResult("copy-8", 1, &r), STS_EOK);
  EXPECT_NE(r.aio_status, STS_CODE_BUSY);
  manager.reset();  // joins the worker: the post that follows the task's end is done
  EXPECT_NE(LogText().find("Status event of task copy-8 skipped: its storage server is closed"), std::string::npos);
  delete handle;
}

TEST(TaskNames, OperationNamesAreReadWithinTheirRecord) {
  sts_opname_v11_t name;
  std::memset(&name, 'x', sizeof(name));  // no terminator anywhere
  EXPECT_EQ(OpNameText(name), std::string(256, 'x'));
  name.op_name[3] = '\0';
  EXPECT_EQ(OpNameText(name), "xxx");
  sts_aioresult_v11_t result{7, STS_EOK, {0, 0, 0, 0}};
  // A name that fills the whole field leaves it empty, as every text field of a host record.
  sts_event_v11_t ev = MakeStatusEvent(std::string(256, 'n'), result);
  EXPECT_EQ(ev.op_name.op_name[0], '\0');
  ev = MakeStatusEvent(std::string(255, 'n'), result);
  EXPECT_EQ(std::string(ev.op_name.op_name), std::string(255, 'n'));
  EXPECT_EQ(ev.event_type, 2u);
  EXPECT_EQ(ev.result.aio_bytes_transferred, 7u);
}

TEST(ImageSetRegistry, NamesAreHeldFromAddUntilRelease) {
  ImageSet set;
  sts_opname_v11_t a, b;
  std::memset(&a, 0, sizeof(a));
  std::memset(&b, 'b', sizeof(b));  // 256 bytes, no terminator
  std::strcpy(a.op_name, "copy-a");
  sts_image_def_v10_t def;
  std::memset(&def, 0, sizeof(def));
  EXPECT_EQ(set.addTask(a, 1, &def), STS_EOK);
  EXPECT_EQ(set.addTask(a, 0, nullptr), STS_CODE_BUSY);
  EXPECT_EQ(set.addTask(b, 0, &def), STS_EOK);  // other names never wait for each other
  EXPECT_EQ(set.decTask(a), STS_EOK);
  EXPECT_EQ(set.addTask(a, 0, &def), STS_CODE_BUSY);  // decTask alone does not free the name
  set.wait(a);                                        // count at most 1: returns at once
  EXPECT_TRUE(set.getImageDefList(a).empty());
  set.release(a);
  EXPECT_EQ(set.addTask(a, 0, &def), STS_EOK);
  EXPECT_EQ(set.decTask(b), STS_EOK);
  set.release(b);
  EXPECT_EQ(set.addTask(b, 0, &def), STS_EOK);
  sts_opname_v11_t unknown;
  std::memset(&unknown, 0, sizeof(unknown));
  std::strcpy(unknown.op_name, "never");
  EXPECT_EQ(set.decTask(unknown), STS_EOK);
  set.release(unknown);
  set.wait(unknown);
}

// While the worker runs a task, the host queues further operations, asks for the running one
// (unfinished: {0, 2060005}) and cancels queued ones without waiting for the run; the running
// task can be neither cancelled nor collected until it has finished, and the queue then goes on
// in order of arrival.
TEST(AsyncTaskManagerThreads, HostIsServedWhileATaskRuns) {
  StartLog();
  AsyncTaskManager manager;
  Gate gate;
  std::atomic<int> destroyed{0};
  RunLog log;
  auto* running = new GatedTask(&gate, &destroyed);
  ASSERT_EQ(manager.addTask(running, "long-copy"), STS_EOK);
  gate.WaitStarted();

  auto* next = new FakeTask(2, 7, STS_EOK, &log, &destroyed);
  auto* withdrawn = new FakeTask(3, 8, STS_EOK, &log, &destroyed);
  ASSERT_EQ(manager.addTask(next), STS_EOK);
  ASSERT_EQ(manager.addTask(withdrawn), STS_EOK);
  sts_aioresult_v11_t r = Marked();
  ASSERT_EQ(manager.waitTaskResult(running, 0, &r), STS_EOK);
  EXPECT_EQ(r.aio_bytes_transferred, 0u);
  EXPECT_EQ(r.aio_status, STS_CODE_BUSY);
  r = Marked();
  ASSERT_EQ(manager.waitTaskResult("long-copy", 0, &r), STS_EOK);
  EXPECT_EQ(r.aio_status, STS_CODE_BUSY);
  EXPECT_EQ(manager.cancelTask(running), STS_EINVAL);  // started: it cannot be withdrawn
  EXPECT_EQ(manager.cancelTask("long-copy"), STS_EINVAL);
  EXPECT_EQ(manager.cancelTask(withdrawn), STS_EOK);
  EXPECT_EQ(destroyed.load(), 1);  // only the withdrawn task
  gate.Open();

  ASSERT_EQ(manager.waitTaskResult("long-copy", 1, &r), STS_EOK);
  EXPECT_TRUE(gate.OpenedByTest()) << "the host was held until the running task gave up";
  EXPECT_EQ(r.aio_bytes_transferred, 123u);
  EXPECT_EQ(r.aio_status, STS_EOK);
  ASSERT_EQ(manager.waitTaskResult(next, 1, &r), STS_EOK);
  EXPECT_EQ(r.aio_bytes_transferred, 7u);
  EXPECT_EQ(log.Get(), std::vector<int>{2});
  EXPECT_EQ(destroyed.load(), 3);
}

// The close of a server and a copy's status post through its handle at the same moment: the
// close waits for the post under way, or the post finds the server gone.
stsp_server_handle_s* g_closing = nullptr;
std::atomic<std::thread*> g_closer{nullptr};
void CloseTheServerNow() {
  GetTestSeams().beforeStatusPost = nullptr;
  g_closer = new std::thread([] { (void)stspi_close_server_v11(g_closing); });
}

TEST(AsyncTaskManagerThreads, ServerClosedWhileACopyPostsItsStatus) {
  StartLog();
  std::unique_ptr<AsyncTaskManager> manager(new AsyncTaskManager());
  g_closing = new stsp_server_handle_s{new VelmoraStorageServer("Velmora:127.0.0.1"), nullptr};
  GetTestSeams().beforeStatusPost = CloseTheServerNow;
  ASSERT_EQ(QueueNamedCopy(*manager, g_closing, "copy-9"), STS_EOK);
  sts_aioresult_v11_t r;
  ASSERT_EQ(manager->waitTaskResult("copy-9", 1, &r), STS_EOK);
  manager.reset();  // joins the worker: its post is done
  std::thread* closer = g_closer.load();
  ASSERT_NE(closer, nullptr);
  closer->join();
  delete closer;
  EXPECT_EQ(g_closing->server, nullptr);
  delete g_closing;
}

// A server whose destruction waits for a thread that posts a task's status through the plug-in,
// as its event threads do when they call the host and the host posts a status meanwhile.
class ServerPostingWhileDestroyed : public VelmoraStorageServer {
 public:
  ServerPostingWhileDestroyed() : VelmoraStorageServer("Velmora:127.0.0.1") {}
  ~ServerPostingWhileDestroyed() override {
    closeLockHeld = ServerCloseUnderWay();
    if (closeLockHeld) return;  // the post would wait for the close, and the close for it
    std::thread post([] {
      stsp_server_handle_s closed{nullptr, nullptr};
      posted = PostTaskStatus(&closed, "copy-10", sts_aioresult_v11_t{0, STS_EOK, {0, 0, 0, 0}});
    });
    post.join();
  }
  static std::atomic<bool> closeLockHeld;
  static std::atomic<int> posted;
};
std::atomic<bool> ServerPostingWhileDestroyed::closeLockHeld{true};
std::atomic<int> ServerPostingWhileDestroyed::posted{-1};

TEST(AsyncTaskManagerThreads, ServerIsDestroyedOnceItsCloseLetGoOfTheLock) {
  StartLog();
  stsp_server_handle_s* handle = new stsp_server_handle_s{new ServerPostingWhileDestroyed(), nullptr};
  ASSERT_EQ(stspi_close_server_v11(handle), STS_EOK);
  EXPECT_FALSE(ServerPostingWhileDestroyed::closeLockHeld.load()) << "destroyed while the close held its lock";
  EXPECT_EQ(ServerPostingWhileDestroyed::posted.load(), STS_EINVAL) << "the post ran to its end";
  EXPECT_EQ(handle->server, nullptr);
  delete handle;
}

// Host threads queueing, waiting and cancelling at once while the worker runs.
TEST(AsyncTaskManagerThreads, TwoHostThreadsQueueAtOnce) {
  AsyncTaskManager manager;
  std::atomic<int> destroyed{0};
  std::atomic<int> failures{0};
  const int kPerThread = 300;
  auto host = [&](int base) {
    for (int i = 0; i < kPerThread; ++i) {
      auto* task = new FakeTask(base + i, base + i, STS_EOK, nullptr, &destroyed);
      manager.addTask(task);
      sts_aioresult_v11_t r;
      if (i % 3 == 2 && manager.cancelTask(task) == STS_EOK) continue;  // cancelled before it ran
      if (manager.waitTaskResult(task, 1, &r) != STS_EOK || r.aio_bytes_transferred != sts_uint64_t(base + i)) {
        ++failures;
      }
    }
  };
  auto named = [&] {
    for (int i = 0; i < kPerThread; ++i) {
      std::string name = "op-" + std::to_string(i % 7);
      if (manager.addTask(new FakeTask(i, i, STS_EOK, nullptr, &destroyed), name) != STS_EOK) continue;
      sts_aioresult_v11_t r;
      if (i % 2 == 0) {
        if (manager.cancelTask(name) == STS_EOK) continue;
      }
      if (manager.waitTaskResult(name, 1, &r) != STS_EOK) ++failures;
    }
  };
  std::thread a(host, 0), b(host, 100000), c(named);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(destroyed.load(), 3 * kPerThread);  // every task collected or cancelled, none twice
}

}  // namespace
