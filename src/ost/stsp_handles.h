// The plug-in's handle records. The host only keeps and returns their addresses; the fields are
// the plug-in's. Every handle is made with `new` by the entry point that opens it.
#ifndef VELMORA_OST_STSP_HANDLES_H
#define VELMORA_OST_STSP_HANDLES_H

#include <stdint.h>

#include <vector>

#include "ost/sts_types.h"

class StorageServer;
class LSU;
class Image;

// Server handle. `server` is null until the open succeeds and again after close; the handle
// itself is never released, because LSU references, list handles and image handles may still
// point at it. For a target server the session is the source server handle's.
struct stsp_server_handle_s {
  StorageServer* server;
  const sts_session_def_t* session;
};

// LSU-list handle: the server's list of one query, or a one-element list for a named LSU.
// The LSUs belong to the storage server.
struct stsp_lsu_list_handle_s {
  stsp_server_handle_s* server_handle;
  std::vector<LSU*>* lsus;
  int32_t next;  // index of the next LSU to list, 0 at open
};

// Image-list handle. Closing it destroys every image of the list, the list and the handle.
struct stsp_image_list_handle_s {
  stsp_server_handle_s* server_handle;
  std::vector<Image*>* images;  // owned
  int32_t next;                 // index of the next image to list, 0 at open
};

// Image handle. Create and open clear the copy fields (copy_pending to copy_eventflag); only the
// begin-copy entry point writes them.
struct stsp_image_handle_s {
  Image* image;  // owned
  stsp_lsu_t lsu;
  sts_image_def_v10_t image_def;
  const sts_session_def_t* session;
  uint8_t copy_pending;     // 1 while a begun copy waits for its end
  uint8_t copy_to_targets;  // 1 when the begin named no target LSU
  stsp_lsu_t copy_target_lsu;
  sts_image_def_v10_t copy_target_image_def;
  sts_opname_v11_t copy_opname;
  int copy_eventflag;
};

// Event-channel handle.
struct stsp_evc_handle_s {
  stsp_server_handle_s* server_handle;  // shared by every channel of the server
  int32_t flags;                        // bit value 1: delete after delivery
  int32_t mode;                         // 1 push, 0 pull
  int32_t pushing;                      // 1 while the channel's backlog thread runs
  sts_uint64_t next_seqno;              // next sequence number to deliver
  sts_evhandler_v11_t handler;
  sts_event_v11_t* event_buffer;        // the host's record for push delivery
};

#endif  // VELMORA_OST_STSP_HANDLES_H
