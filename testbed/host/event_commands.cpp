/*
 * Runs the events command: opens an event channel through the plug-in's entry table, then either
 * lets the plug-in push events into PushHandler or pulls them itself with get_event, printing each
 * with Print until a count or a deadline is reached, then closes the channel. In push mode,
 * g_pushed and g_limit are shared between the plug-in's delivery threads and the waiting loop in
 * WatchEvents, so g_limit must be set before the channel opens. ParseEventOptions fills the
 * EventOptions that WatchEvents reads.
 */
#include "event_commands.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <thread>

#include "command_helpers.h"
#include "records.h"
#include "ost/sts_status.h"

namespace ost_host {
namespace {

using Table = stspi_entry_points_v11_t;

// A bit of event_type; when it is set, Print adds the operation name and result fields to the
// line.
const sts_uint64_t kStatusEvent = 2;

// Accepts only plain decimal digits, so it refuses the signs and spaces that strtoull would take;
// errno catches overflow, e.g. "18446744073709551616" sets ERANGE and gives false.
bool Number(const std::string& text, unsigned long long* out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  *out = strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

void Print(const sts_event_v11_t& ev) {
  printf("event %llu type %llu payload %llu", static_cast<unsigned long long>(ev.ev_seqno),
         static_cast<unsigned long long>(ev.event_type), static_cast<unsigned long long>(ev.payload_length));
  if ((ev.event_type & kStatusEvent) != 0) {
    printf(" op %s status %d bytes %llu", Text(ev.op_name.op_name, sizeof ev.op_name.op_name).c_str(),
           ev.result.aio_status, static_cast<unsigned long long>(ev.result.aio_bytes_transferred));
  }
  printf("\n");
  fflush(stdout);
}

// Push deliveries: the handler runs on the plug-in's threads, one event at a time.
std::atomic<unsigned long long> g_pushed{0};
std::atomic<unsigned long long> g_limit{0};

void PushHandler(sts_event_v11_t* event) {
  if (g_limit.load() != 0 && g_pushed.load() >= g_limit.load()) return;  // past the count: not shown
  Print(*event);
  ++g_pushed;
}

}  // namespace

// Operands after the mode come in option-value pairs; a lone option, an unknown one or a
// non-numeric value gives false, and a repeated option keeps its last value. The final test
// refuses a run with neither limit: "pull" alone passes with the default 10 seconds, "pull
// --seconds 0" fails, "push --count 5 --seconds 0" passes.
bool ParseEventOptions(const std::vector<std::string>& operands, EventOptions* options) {
  if (operands.empty() || (operands[0] != "push" && operands[0] != "pull")) return false;
  options->push = operands[0] == "push";
  for (size_t i = 1; i < operands.size(); i += 2) {
    if (i + 1 >= operands.size()) return false;
    unsigned long long value = 0;
    if (!Number(operands[i + 1], &value)) return false;
    if (operands[i] == "--count") {
      options->count = value;
    } else if (operands[i] == "--seconds") {
      options->seconds = static_cast<double>(value);
    } else if (operands[i] == "--from") {
      options->from = value;
    } else {
      return false;
    }
  }
  return options->count != 0 || options->seconds != 0;
}

int WatchEvents(const Plugin& plugin, const char* server, const std::string& user, const std::string& password,
                const EventOptions& options) {
  Session session;
  sts_cred_t cred = MakeCredentials(user, password);
  // The plug-in keeps calling the handler with this buffer until the channel is closed.
  static sts_event_v11_t buffer;
  stsp_evc_handle_s* channel = nullptr;
  // Set before the open, because the plug-in may deliver from its own threads as soon as the
  // channel exists.
  g_limit = options.count;
  int rc = plugin.Call(&Table::open_evchannel, session.def(), server, &cred, "",
                       options.push ? &PushHandler : static_cast<sts_evhandler_v11_t>(nullptr),
                       options.push ? &buffer : static_cast<sts_event_v11_t*>(nullptr), 0,
                       static_cast<sts_evseqno_v11_t>(options.from), &channel);
  // The credentials are wiped right after the open, whether it succeeded or not.
  memset(&cred, 0, sizeof cred);
  if (rc != 0) {
    fprintf(stderr, "ost-host: open event channel on %s: %s\n", server, StatusString(rc).c_str());
    return 1;
  }
  fprintf(stderr, "watching %s events of %s\n", options.push ? "pushed" : "pulled", server);
  double end = options.seconds != 0 ? Now() + options.seconds : 0;
  unsigned long long pulled = 0;
  int result = 0;
  for (;;) {
    // In push mode the count comes from the handler's atomic counter; in pull mode it comes from
    // this loop's own tally.
    unsigned long long seen = options.push ? g_pushed.load() : pulled;
    if (options.count != 0 && seen >= options.count) break;
    if (end != 0 && Now() >= end) break;
    if (options.push) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    sts_event_v11_t ev;
    rc = plugin.Call(&Table::get_event, channel, &ev);
    // An empty queue is not an error: wait 100 ms and ask again, still checking the count and the
    // deadline.
    if (rc == STS_CODE_NO_EVENTS) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (rc != 0) {
      fprintf(stderr, "ost-host: get event: %s\n", StatusString(rc).c_str());
      result = 1;
      break;
    }
    Print(ev);
    ++pulled;
  }
  // Closing waits until no delivery to the channel can run any more.
  rc = plugin.Call(&Table::close_evchannel, channel);
  if (rc != 0) {
    fprintf(stderr, "ost-host: close event channel: %s\n", StatusString(rc).c_str());
    result = 1;
  }
  fprintf(stderr, "%llu event(s)\n", options.push ? g_pushed.load() : pulled);
  return result;
}

}  // namespace ost_host
