// A second process of the event-channel tests: adds events to a storage server's event spool
// through the plug-in's own storage-server object, as any other process that loads the plug-in
// does.
//
//   event_writer SERVER COUNT TAG [PAUSE_MS]
//
// Event i (from 1) carries the operation-name text "TAG-i" and the payload "payload TAG-i".
// Exit status 0 when every event was stored.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/Common.h"
#include "lsu/VelmoraStorageServer.h"
#include "ost/sts_status.h"
#include "plugin.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    fprintf(stderr, "usage: event_writer SERVER COUNT TAG [PAUSE_MS]\n");
    return 2;
  }
  int count = atoi(argv[2]);
  int pause = argc == 5 ? atoi(argv[4]) : 0;
  VelmoraStorageServer server(argv[1]);
  for (int i = 1; i <= count; ++i) {
    std::string tag = std::string(argv[3]) + "-" + std::to_string(i);
    std::string payload = "payload " + tag;
    sts_event_v11_t event;
    memset(&event, 0, sizeof event);
    snprintf(event.op_name.op_name, sizeof event.op_name.op_name, "%s", tag.c_str());
    event.payload_length = payload.size();
    int stored = server.AddEvent(event, &payload[0]);
    ost_host::MarkReturn(stored);  // each add is a call that returns, as an entry point's
    if (stored != STS_EOK) {
      fprintf(stderr, "event_writer: event %s not stored\n", tag.c_str());
      return 1;
    }
    if (pause > 0) ost_common::CommSleep(pause);
  }
  return 0;
}
