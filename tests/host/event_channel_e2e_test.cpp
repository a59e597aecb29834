// Event channels through the real deliverables: events that another process adds to a storage
// server's spool reach push and pull channels of this process once and in order; the backlog
// and the monitor never deliver an event twice; closing one channel while events arrive loses
// none for the others; argument checks and the codes of empty channels and closed servers.
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "records.h"
#include "ost/sts_status.h"

namespace host_test {
namespace {

using Table = stspi_entry_points_v11_t;
const char kServer[] = "Velmora:127.0.0.1";

// What push handlers received, by channel (told apart by their event buffers).
struct Pushed {
  std::mutex lock;
  std::map<const sts_event_v11_t*, std::vector<std::string>> tags;
  std::map<const sts_event_v11_t*, std::vector<sts_uint64_t>> numbers;
  std::vector<std::string> servers;
};
Pushed g_pushed;

void Handler(sts_event_v11_t* event) {
  std::lock_guard<std::mutex> hold(g_pushed.lock);
  g_pushed.tags[event].push_back(std::string(event->op_name.op_name, strnlen(event->op_name.op_name, 256)));
  g_pushed.numbers[event].push_back(event->ev_seqno);
  g_pushed.servers.push_back(event->server_name);
}

size_t PushedCount(const sts_event_v11_t* buffer) {
  std::lock_guard<std::mutex> hold(g_pushed.lock);
  return g_pushed.tags[buffer].size();
}

std::vector<std::string> PushedTags(const sts_event_v11_t* buffer) {
  std::lock_guard<std::mutex> hold(g_pushed.lock);
  return g_pushed.tags[buffer];
}

// Waits up to 20 s until the channel got `count` events (the monitor polls every 100 ms and a
// backlog starts 1 s after the open).
bool WaitPushed(const sts_event_v11_t* buffer, size_t count) {
  for (int i = 0; i < 400 && PushedCount(buffer) < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return PushedCount(buffer) >= count;
}

std::vector<std::string> Tags(const std::string& tag, int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i <= to; ++i) v.push_back(tag + "-" + std::to_string(i));
  return v;
}

// Starts the writer process: adds `count` events tagged `tag`, `pause` ms apart.
pid_t StartWriter(int count, const std::string& tag, int pause = 0) {
  pid_t pid = fork();
  if (pid == 0) {
    std::string n = std::to_string(count), p = std::to_string(pause);
    execl(VELMORA_EVENT_WRITER, VELMORA_EVENT_WRITER, kServer, n.c_str(), tag.c_str(), p.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

int Finish(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class EventChannelE2e : public ::testing::TestWithParam<Deliverable> {
 protected:
  void SetUp() override {
    PrepareProductFolders();
    plugin = LoadAndInit(GetParam());
    ASSERT_TRUE(plugin);
    cred = ost_host::MakeCredentials("nbuser", "secret");
  }
  int OpenPush(sts_event_v11_t* buffer, sts_evseqno_v11_t start, stsp_evc_handle_s** channel, int flags = 0) {
    return plugin->Call(&Table::open_evchannel, session.def(), kServer, &cred, "", &Handler, buffer, flags, start,
                        channel);
  }
  int OpenPull(sts_evseqno_v11_t start, stsp_evc_handle_s** channel) {
    return plugin->Call(&Table::open_evchannel, session.def(), kServer, &cred, "",
                        static_cast<sts_evhandler_v11_t>(nullptr), static_cast<sts_event_v11_t*>(nullptr), 0, start,
                        channel);
  }
  // Pulls until the channel is empty.
  std::vector<sts_event_v11_t> PullAll(stsp_evc_handle_s* channel) {
    std::vector<sts_event_v11_t> events;
    for (;;) {
      sts_event_v11_t ev;
      int rc = plugin->Call(&Table::get_event, channel, &ev);
      if (rc != 0) {
        EXPECT_EQ(rc, STS_CODE_NO_EVENTS);
        return events;
      }
      events.push_back(ev);
    }
  }
  std::unique_ptr<ost_host::Plugin> plugin;
  ost_host::Session session;
  sts_cred_t cred;
};

std::vector<std::string> TagsOf(const std::vector<sts_event_v11_t>& events) {
  std::vector<std::string> v;
  for (const auto& e : events) v.push_back(e.op_name.op_name);
  return v;
}

TEST_P(EventChannelE2e, EventsOfAnotherProcessReachPushAndPullChannelsOnceAndInOrder) {
  ASSERT_EQ(Finish(StartWriter(3, "early")), 0);  // the push channel's backlog
  static sts_event_v11_t buffer;
  stsp_evc_handle_s* push = nullptr;
  stsp_evc_handle_s* pull = nullptr;
  ASSERT_EQ(OpenPush(&buffer, 1, &push), 0);
  ASSERT_EQ(OpenPull(0, &pull), 0);  // start 0: from the lowest existing event
  ASSERT_EQ(Finish(StartWriter(4, "late", 20)), 0);

  std::vector<std::string> expected = Tags("early", 1, 3);
  for (const auto& t : Tags("late", 1, 4)) expected.push_back(t);
  ASSERT_TRUE(WaitPushed(&buffer, expected.size()));
  std::vector<sts_event_v11_t> pulled = PullAll(pull);
  EXPECT_EQ(TagsOf(pulled), expected);
  for (size_t i = 0; i < pulled.size(); ++i) {
    EXPECT_EQ(pulled[i].ev_seqno, i + 1);
    EXPECT_STREQ(pulled[i].server_name, kServer);
    EXPECT_EQ(pulled[i].version, 11u);
  }
  // An empty channel keeps answering "no events" until a new event arrives.
  sts_event_v11_t ev;
  EXPECT_EQ(plugin->Call(&Table::get_event, pull, &ev), STS_CODE_NO_EVENTS);
  EXPECT_EQ(plugin->Call(&Table::get_event, pull, &ev), STS_CODE_NO_EVENTS);
  ASSERT_EQ(Finish(StartWriter(1, "last")), 0);
  ASSERT_EQ(plugin->Call(&Table::get_event, pull, &ev), 0);
  EXPECT_STREQ(ev.op_name.op_name, "last-1");
  expected.push_back("last-1");
  ASSERT_TRUE(WaitPushed(&buffer, expected.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a wrong second delivery
  EXPECT_EQ(PushedTags(&buffer), expected);
  {
    std::lock_guard<std::mutex> hold(g_pushed.lock);
    for (const auto& s : g_pushed.servers) EXPECT_EQ(s, kServer);
  }

  // Payloads and deletion through a server handle the host opened itself.
  stsp_server_handle_s* own = nullptr;
  ASSERT_EQ(plugin->Call(&Table::open_server, session.def(), kServer, &cred, "", &own), 0);
  static auto* kept = new std::vector<stsp_server_handle_s*>();  // the plug-in never releases a server handle
  kept->push_back(own);
  std::string payload(pulled[1].payload_length, '\0');
  ASSERT_EQ(plugin->Call(&Table::get_event_payload, own, static_cast<void*>(&payload[0]),
                         static_cast<const sts_event_v11_t*>(&pulled[1])),
            0);
  EXPECT_EQ(payload, "payload early-2");
  ASSERT_EQ(plugin->Call(&Table::delete_event, own, &pulled[1]), 0);
  stsp_evc_handle_s* again = nullptr;
  ASSERT_EQ(OpenPull(0, &again), 0);
  std::vector<std::string> left = expected;
  left.erase(left.begin() + 1);
  EXPECT_EQ(TagsOf(PullAll(again)), left);
  // A closed server's handle reaches no spool.
  ASSERT_EQ(plugin->Call(&Table::close_server, own), 0);
  EXPECT_EQ(plugin->Call(&Table::get_event_payload, own, static_cast<void*>(&payload[0]),
                         static_cast<const sts_event_v11_t*>(&pulled[2])),
            STS_EINVAL);
  EXPECT_EQ(plugin->Call(&Table::delete_event, own, &pulled[2]), STS_EINVAL);

  EXPECT_EQ(plugin->Call(&Table::close_evchannel, again), 0);
  EXPECT_EQ(plugin->Call(&Table::close_evchannel, pull), 0);
  EXPECT_EQ(plugin->Call(&Table::close_evchannel, push), 0);
}

TEST_P(EventChannelE2e, ArgumentsAndServerNames) {
  static sts_event_v11_t buffer;
  stsp_evc_handle_s* channel = nullptr;
  auto open = [&](const sts_session_def_t* sd, const char* name, sts_evhandler_v11_t handler, sts_event_v11_t* ev,
                  stsp_evc_handle_s** out) {
    return plugin->Call(&Table::open_evchannel, sd, name, &cred, "", handler, ev, 0, sts_evseqno_v11_t(0), out);
  };
  EXPECT_EQ(open(nullptr, kServer, nullptr, nullptr, &channel), STS_EINVAL);
  EXPECT_EQ(open(session.def(), nullptr, nullptr, nullptr, &channel), STS_EINVAL);
  EXPECT_EQ(open(session.def(), kServer, nullptr, nullptr, nullptr), STS_EINVAL);
  EXPECT_EQ(open(session.def(), kServer, &Handler, nullptr, &channel), STS_EINVAL);  // push without buffer
  EXPECT_EQ(open(session.def(), kServer, nullptr, &buffer, &channel), STS_EINVAL);   // pull with buffer
  EXPECT_EQ(channel, nullptr);
  // A name that cannot name a server stores nothing: a later open of that name tries again.
  EXPECT_EQ(open(session.def(), "Velmora", nullptr, nullptr, &channel), STS_ESERVER);
  EXPECT_EQ(open(session.def(), "Velmora", nullptr, nullptr, &channel), STS_ESERVER);
  // A refused name makes no spool folder.
  // An address with ":" is an IPv6 literal in brackets: "a:b" would be host "a" and port "b".
  for (const char* name : {"Bogus:1.2.3.4", "Velmora:*", "Velmora:'q'", "Velmora:a:b", "Velmora:[::1", "Velmora:a]"}) {
    EXPECT_EQ(open(session.def(), name, nullptr, nullptr, &channel), STS_ESERVER) << name;
    EXPECT_FALSE(FileExists(std::string("/Velmora/") + name)) << name;
  }
  EXPECT_EQ(plugin->Call(&Table::close_evchannel, static_cast<stsp_evc_handle_s*>(nullptr)), STS_EINVAL);
  sts_event_v11_t ev;
  EXPECT_EQ(plugin->Call(&Table::get_event, static_cast<stsp_evc_handle_s*>(nullptr), &ev), STS_EINVAL);
  EXPECT_EQ(plugin->Call(&Table::delete_event, static_cast<stsp_server_handle_s*>(nullptr), &ev), STS_EINVAL);
  EXPECT_EQ(plugin->Call(&Table::get_event_payload, static_cast<stsp_server_handle_s*>(nullptr),
                         static_cast<void*>(&ev), static_cast<const sts_event_v11_t*>(&ev)),
            STS_EINVAL);

  // A second open of the same name, with other credentials, reuses the server: no second monitor.
  stsp_evc_handle_s* first = nullptr;
  stsp_evc_handle_s* second = nullptr;
  ASSERT_EQ(OpenPull(0, &first), 0);
  std::set<long> threads = ThreadIds();
  sts_cred_t other = ost_host::MakeCredentials("someone", "else");
  ASSERT_EQ(plugin->Call(&Table::open_evchannel, session.def(), kServer, &other, "",
                         static_cast<sts_evhandler_v11_t>(nullptr), static_cast<sts_event_v11_t*>(nullptr), 0,
                         sts_evseqno_v11_t(5), &second),
            0);
  EXPECT_TRUE(NewThreads(threads).empty());
  EXPECT_EQ(plugin->Call(&Table::get_event, first, &ev), STS_CODE_NO_EVENTS);
  EXPECT_EQ(plugin->Call(&Table::close_evchannel, first), 0);
  EXPECT_EQ(plugin->Call(&Table::close_evchannel, second), 0);
}

INSTANTIATE_TEST_SUITE_P(Deliverables, EventChannelE2e, ::testing::ValuesIn(Deliverables()),
                         [](const ::testing::TestParamInfo<Deliverable>& info) { return std::string(info.param.name); });

// Push channels opened while another process adds events, and one of them closed midway: each
// channel that stays gets every event from its start once and in order.
class EventChannelThreads : public EventChannelE2e {};

TEST_P(EventChannelThreads, BacklogMonitorAndClosingLoseNothingTwice) {
  const int kEvents = 120;
  static sts_event_v11_t early, late, closed;
  stsp_evc_handle_s *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(OpenPush(&early, 1, &a), 0);
  ASSERT_EQ(OpenPush(&closed, 1, &c), 0);
  pid_t writer = StartWriter(kEvents, "ev", 15);  // still writing when the late backlog starts
  // Opened while events arrive: its backlog thread and the monitor meet while the spool grows.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_EQ(OpenPush(&late, 1, &b), 0);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(plugin->Call(&Table::close_evchannel, c), 0);
  });
  ASSERT_EQ(Finish(writer), 0);
  closer.join();
  ASSERT_TRUE(WaitPushed(&early, kEvents));
  ASSERT_TRUE(WaitPushed(&late, kEvents));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(PushedTags(&early), Tags("ev", 1, kEvents));
  EXPECT_EQ(PushedTags(&late), Tags("ev", 1, kEvents));
  // The closed channel got a prefix of the sequence, without gaps or repeats.
  std::vector<std::string> got = PushedTags(&closed);
  std::vector<std::string> all = Tags("ev", 1, kEvents);
  ASSERT_LE(got.size(), all.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin()));
  EXPECT_EQ(plugin->Call(&Table::close_evchannel, a), 0);
  EXPECT_EQ(plugin->Call(&Table::close_evchannel, b), 0);
}

INSTANTIATE_TEST_SUITE_P(Deliverables, EventChannelThreads, ::testing::ValuesIn(Deliverables()),
                         [](const ::testing::TestParamInfo<Deliverable>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace host_test
