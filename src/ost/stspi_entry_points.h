// Entry points of the plug-in and the entry table that stspi_init hands to the host.
//
// The table has 57 pointer-sized slots in the host's order; a slot holds the address of the
// named entry point or null. Every entry point returns an int status (sts_status.h). The
// argument sts_opname_v11_t is a 256-byte record passed by value, never a pointer.
//
// The plug-in defines an entry point only together with the code behind it; a slot whose entry
// point does not exist yet stays null. The prototypes below are the interface for both sides.
#ifndef VELMORA_OST_STSPI_ENTRY_POINTS_H
#define VELMORA_OST_STSPI_ENTRY_POINTS_H

#include "ost/sts_types.h"

// Marks a name that the deliverables export (the sources build with hidden visibility).
#define STSPI_EXPORT __attribute__((visibility("default")))

// Host capability number of asynchronous image copies.
#define STS_SRVC_ASYNC_COPY_IMAGE 480

#pragma GCC visibility push(default)
extern "C" {

// Not a slot of the table below: the table reaches the host through this call, whose api record
// takes the table's address at byte 8 of stspi_api_t.
int stspi_init(sts_uint64_t version, const char* plugin_path, stspi_api_t* api);

// The id written to *opid is what stspi_async_wait_v11 and stspi_async_cancel_v11 later receive as
// opid; stsp_opid_s** and stsp_opid_t name the same pointer type, and the struct is never defined,
// so the id can only be passed back, never dereferenced.
int stspi_async_read_image_v11(stsp_image_handle_s* ih, void* buf, sts_uint64_t len,
                               sts_uint64_t off, stsp_opid_s** opid);
// res receives the bytes moved at byte 0 and the status at byte 8, where 2060005 (STS_CODE_BUSY)
// means the operation has not finished yet.
int stspi_async_wait_v11(const sts_session_def_v7_t* sd, stsp_opid_t opid, int wait,
                         sts_aioresult_v11_t* res);
// sts_stat_v7_t is an incomplete type, so stat can only be carried along by address; offset and
// length are multiples of STS_BLOCK_SIZE, e.g. off 1024 and len 4096 are 2 and 8 blocks.
int stspi_async_write_image_v11(stsp_image_handle_s* ih, sts_stat_v7_t* stat, void* buf,
                                sts_uint64_t len, sts_uint64_t off, stsp_opid_s** opid);
// server_name is a whole storage-server name, "<disk type>:<address>", the form
// VelmoraStorageServer::SplitServerName takes apart.
int stspi_claim_v11(const char* server_name);
int stspi_close_evchannel_v11(stsp_evc_handle_t evc);
// The handle owns its Image, and after stspi_begin_copy_image_v11 it holds copy_pending = 1 until
// the copy's end is requested.
int stspi_close_image_v11(stsp_image_handle_t ih, int complete, int force);
// Unlike the LSU-list close below, this close owns what it frees: an LSU-list handle's LSUs belong
// to the storage server and must outlive the handle.
int stspi_close_image_list_v11(stsp_image_list_handle_t il);
int stspi_close_lsu_list_v11(stsp_lsu_list_handle_t ll);
// The handle passed here stays allocated: LSU references, list and image handles and every event
// channel of the server may still hold its address, so only its server pointer goes back to null.
int stspi_close_server_v11(stsp_server_handle_t sh);
// Destination comes first, then the source; *copied reports bytes, and a failed extent copy
// returns -1 rather than a status code, so StsStatusText(-1) gives null for it.
int stspi_copy_extent_v11(stsp_image_handle_t to, sts_uint64_t to_off, stsp_image_handle_t from,
                          sts_uint64_t from_off, sts_uint64_t len, int flags, sts_uint64_t* copied);
// The new handle's copy fields, copy_pending through copy_eventflag, start cleared; only the
// begin-copy entry point sets them.
int stspi_create_image_v11(const stsp_lsu_t* lsu, const sts_image_def_v10_t* idef, int pending,
                           stsp_image_handle_s** ih);
// Events are read per channel but deleted, and their payloads fetched, per server handle, matching
// the server's GetEvent(channel) and its channel-free DelEvent and GetEventPayload.
int stspi_delete_event_v11(stsp_server_handle_t sh, sts_event_v11_t* ev);
int stspi_delete_image_v11(const stsp_lsu_t* lsu, const sts_image_def_v10_t* idef, int async_flag);
int stspi_get_event_v11(stsp_evc_handle_t evc, sts_event_v11_t* ev);
int stspi_get_image_prop_v11(stsp_image_handle_t ih, sts_image_info_v10_t* info);
// The byname forms take an LSU reference plus an image definition instead of an open handle; the
// reference's server handle at byte 0 names the server to ask.
int stspi_get_image_prop_byname_v11(const stsp_lsu_t* lsu, const sts_image_def_v10_t* idef,
                                    sts_image_info_v10_t* info);
int stspi_get_lsu_prop_byname_v11(const stsp_lsu_t* lsu, sts_lsu_info_v11_t* info);
// Capability n is bit n%32 of word n/32: STS_SRVC_ASYNC_COPY_IMAGE, 480, is bit 0 of word 15, the
// word at byte 1036 + 60 = 1096.
int stspi_get_server_prop_v11(stsp_server_handle_t sh, sts_server_info_t* info);
int stspi_get_server_prop_byname_v11(const sts_session_def_t* sd, const char* server_name,
                                     sts_server_info_t* info);
int stspi_list_image_v11(stsp_image_list_handle_t il, sts_image_def_v10_t* idef);
// The handle's next starts at 0 and indexes its vector: with three LSUs the valid values are 0, 1
// and 2, so a call with next at 3 has nothing left to give.
int stspi_list_lsu_v11(stsp_lsu_list_handle_t ll, sts_lsu_name_t* name);
// flags bit value 1 asks for deletion after delivery; handler and event are the host's callback
// and record used when the channel pushes.
int stspi_open_evchannel_v11(const sts_session_def_v7_t* sd, const char* server_name,
                             const sts_cred_v7_t* cred, const char* iface,
                             sts_evhandler_v11_t handler, sts_event_v11_t* event, int flags,
                             sts_evseqno_v11_t start, stsp_evc_handle_s** evc);
// The handle's vector is the server's own list or a one-element list; either way the LSUs belong
// to the server, which keeps every list it handed out while it lives, so the handle stays walkable
// after later queries.
int stspi_open_lsu_list_v11(stsp_server_handle_t sh, const sts_lsu_def_v11_t* lsudef,
                            stsp_lsu_list_handle_s** ll);
// cred holds "user NUL password NUL" from byte 8, and both terminators must lie inside its 1024
// bytes; the handle's server stays null unless this open succeeds.
int stspi_open_server_v11(const sts_session_def_t* sd, const char* server_name,
                          const sts_cred_t* cred, const char* unused, stsp_server_handle_s** sh);
// The new handle takes its session from src rather than from an argument, since none is passed
// here.
int stspi_open_target_server_v11(stsp_server_handle_t src, const char* server_name,
                                 const sts_cred_t* cred, const char* unused,
                                 stsp_server_handle_s** sh);
int stspi_open_image_v11(const stsp_lsu_t* lsu, const sts_image_def_v10_t* idef, int mode,
                         stsp_image_handle_s** ih);
int stspi_open_image_list_v11(const stsp_lsu_t* lsu, int type, stsp_image_list_handle_s** il);
// *nread reports the bytes read; offset and length follow the same 512-byte multiple rule as
// writes.
int stspi_read_image_v11(stsp_image_handle_t ih, void* buf, sts_uint64_t len, sts_uint64_t off,
                         sts_uint64_t* nread);
int stspi_terminate_v11(void);
// A failed write returns -1, not one of the sts_status.h codes, so a caller cannot map it through
// StsStatusText.
int stspi_write_image_v11(stsp_image_handle_t ih, sts_stat_t* stat, void* buf, sts_uint64_t len,
                          sts_uint64_t off, sts_uint64_t* nwritten);
int stspi_label_lsu_v11(const stsp_lsu_t* lsu, char* label);
int stspi_read_image_meta_v11(stsp_image_handle_t ih, void* buf, sts_uint64_t len,
                              sts_uint64_t off, sts_uint64_t* nread);
int stspi_write_image_meta_v11(stsp_image_handle_t ih, void* buf, sts_uint64_t len,
                               sts_uint64_t off, sts_uint64_t* nwritten);
// The first argument is a host pointer that is only tested for null.
int stspi_async_cancel_v11(const sts_session_def_v7_t* sd, stsp_opid_t opid);
// opname is a 256-byte record copied onto the stack by value; it counts as empty when op_name[0]
// is 0. The host offers this call only with capability 480 set.
int stspi_async_copy_image_v11(const stsp_lsu_v7_t* to_lsu, const sts_image_def_v10_t* to_image,
                               const stsp_lsu_v7_t* from_lsu,
                               const sts_image_def_v10_t* from_image, stsp_opid_s** opid,
                               sts_opname_v11_t opname, int eventflag);
// The synchronous counterpart takes no opid; a failed image copy returns -1 instead of a status
// code.
int stspi_copy_image_v11(const stsp_lsu_v7_t* to_lsu, const sts_image_def_v10_t* to_image,
                         const stsp_lsu_v7_t* from_lsu, const sts_image_def_v10_t* from_image,
                         sts_opname_v11_t opname, int eventflag);
// Note the order: payload before event.
int stspi_get_event_payload_v11(stsp_server_handle_t sh, void* payload, const sts_event_v11_t* ev);
// A named call identifies its operation by task_name, carried by value like an operation name,
// instead of an opid, and reaches it through the server handle.
int stspi_named_async_cancel_v11(stsp_server_handle_s* sh, sts_opname_v11_t task_name);
// Two names travel by value: task_name picks out the operation for the named status, wait and
// cancel calls, while opname is the operation name that status events carry at byte 552.
int stspi_named_async_copy_image_v11(const stsp_lsu_v7_t* to_lsu,
                                     const sts_image_def_v10_t* to_image,
                                     const stsp_lsu_v7_t* from_lsu,
                                     const sts_image_def_v10_t* from_image,
                                     sts_opname_v11_t task_name, sts_opname_v11_t opname,
                                     int eventflag);
int stspi_named_async_status_v11(stsp_server_handle_s* sh, sts_opname_v11_t task_name);
int stspi_named_async_wait_v11(stsp_server_handle_s* sh, sts_opname_v11_t task_name, int wait,
                               sts_aioresult_v11_t* res);
// buflen bounds buf and *used reports how much was filled, the same three values that
// StorageServer::GetConfig takes.
int stspi_get_server_config_v11(stsp_server_handle_t sh, char* buf, sts_uint32_t buflen,
                                sts_uint32_t* used);
// msglen bounds msg, the buffer for a reply text, matching StorageServer::SetConfig(text, message,
// size).
int stspi_set_server_config_v11(stsp_server_handle_t sh, const char* config, char* msg,
                                sts_uint32_t msglen);
// Writes the image handle's copy fields; copy_to_targets becomes 1 when to_lsu names no target
// LSU, and the end-copy calls below complete what this begins.
int stspi_begin_copy_image_v11(const stsp_lsu_v7_t* to_lsu, const sts_image_def_v10_t* to_image,
                               stsp_image_handle_t ih, sts_opname_v11_t opname, int eventflag);
int stspi_end_copy_image_v11(stsp_image_handle_t ih);
int stspi_async_end_copy_image_v11(stsp_image_handle_s* ih, stsp_opid_s** opid);
int stspi_named_async_end_copy_image_v11(stsp_image_handle_s* ih, sts_opname_v11_t task_name);
// nsource and ntarget are the lengths of the two arrays of 1536-byte sts_lsu_spec_v11 records; the
// LSU definition counts the same two kinds of peer in rep_sources and sld_rep_targets.
int stspi_get_lsu_replication_prop_v11(const stsp_lsu_v7_t* lsu, sts_uint32_t nsource,
                                       sts_lsu_spec_v11_t* sources, sts_uint32_t ntarget,
                                       sts_lsu_spec_v11_t* targets);

}  // extern "C"
#pragma GCC visibility pop

// The entry table. Slot k is at byte 8k; null slots carry neutral names of our own.
typedef struct stspi_entry_points_v11 {
  // Null slots are typed void (*)(void) only so that each still takes one 8-byte word; slot 0 is
  // one of them.
  void (*reserved0)(void);
  // decltype of each prototype's address gives the slot exactly that function's type, so assigning
  // an entry point whose prototype differs fails to compile.
  decltype(&stspi_async_read_image_v11) async_read_image;              // 1
  decltype(&stspi_async_wait_v11) async_wait;                          // 2
  decltype(&stspi_async_write_image_v11) async_write_image;            // 3
  decltype(&stspi_claim_v11) claim;                                    // 4
  decltype(&stspi_close_evchannel_v11) close_evchannel;                // 5
  decltype(&stspi_close_image_v11) close_image;                        // 6
  decltype(&stspi_close_image_list_v11) close_image_list;              // 7
  decltype(&stspi_close_lsu_list_v11) close_lsu_list;                  // 8
  decltype(&stspi_close_server_v11) close_server;                      // 9
  decltype(&stspi_copy_extent_v11) copy_extent;                        // 10
  decltype(&stspi_create_image_v11) create_image;                      // 11
  decltype(&stspi_delete_event_v11) delete_event;                      // 12
  // Slot 13 sits between delete_event and delete_image; the names list below has null at index 13
  // as well.
  void (*reserved13)(void);
  decltype(&stspi_delete_image_v11) delete_image;                      // 14
  decltype(&stspi_get_event_v11) get_event;                            // 15
  void (*reserved16)(void);
  void (*reserved17)(void);
  decltype(&stspi_get_image_prop_v11) get_image_prop;                  // 18
  decltype(&stspi_get_image_prop_byname_v11) get_image_prop_byname;    // 19
  decltype(&stspi_get_lsu_prop_byname_v11) get_lsu_prop_byname;        // 20
  decltype(&stspi_get_server_prop_v11) get_server_prop;                // 21
  decltype(&stspi_get_server_prop_byname_v11) get_server_prop_byname;  // 22
  // Slots 23 and 24 stay null, so list_image lands at slot 25, byte 200.
  void (*reserved23)(void);
  void (*reserved24)(void);
  decltype(&stspi_list_image_v11) list_image;                          // 25
  decltype(&stspi_list_lsu_v11) list_lsu;                              // 26
  decltype(&stspi_open_evchannel_v11) open_evchannel;                  // 27
  decltype(&stspi_open_lsu_list_v11) open_lsu_list;                    // 28
  decltype(&stspi_open_server_v11) open_server;                        // 29
  decltype(&stspi_open_target_server_v11) open_target_server;          // 30
  decltype(&stspi_open_image_v11) open_image;                          // 31
  void (*reserved32)(void);
  decltype(&stspi_open_image_list_v11) open_image_list;                // 33
  decltype(&stspi_read_image_v11) read_image;                          // 34
  decltype(&stspi_terminate_v11) terminate;                            // 35
  decltype(&stspi_write_image_v11) write_image;                        // 36
  void (*reserved37)(void);
  decltype(&stspi_label_lsu_v11) label_lsu;                            // 38
  decltype(&stspi_read_image_meta_v11) read_image_meta;                // 39
  decltype(&stspi_write_image_meta_v11) write_image_meta;              // 40
  decltype(&stspi_async_cancel_v11) async_cancel;                      // 41
  decltype(&stspi_async_copy_image_v11) async_copy_image;              // 42
  decltype(&stspi_copy_image_v11) copy_image;                          // 43
  decltype(&stspi_get_event_payload_v11) get_event_payload;            // 44
  decltype(&stspi_named_async_cancel_v11) named_async_cancel;          // 45
  decltype(&stspi_named_async_copy_image_v11) named_async_copy_image;  // 46
  decltype(&stspi_named_async_status_v11) named_async_status;          // 47
  decltype(&stspi_named_async_wait_v11) named_async_wait;              // 48
  decltype(&stspi_get_server_config_v11) get_server_config;            // 49
  decltype(&stspi_set_server_config_v11) set_server_config;            // 50
  decltype(&stspi_begin_copy_image_v11) begin_copy_image;              // 51
  decltype(&stspi_end_copy_image_v11) end_copy_image;                  // 52
  decltype(&stspi_async_end_copy_image_v11) async_end_copy_image;      // 53
  decltype(&stspi_named_async_end_copy_image_v11) named_async_end_copy_image;  // 54
  decltype(&stspi_get_lsu_replication_prop_v11) get_lsu_replication_prop;      // 55
  // The last slot, 56, is null; 57 slots of 8 bytes give the 456 bytes checked below.
  void (*reserved56)(void);
} stspi_entry_points_v11_t;

// Sizes the names list and must equal the table's slot count, 456 / 8.
#define STSPI_ENTRY_SLOTS 57

// The exported name of each slot's entry point, or null for a slot the host leaves unused.
inline const char* const* StspiSlotNames() {
  // names[k] is slot k's exported name; nulls sit at 0, 13, 16, 17, 23, 24, 32, 37 and 56, nine in
  // all, leaving 48 named slots. Nothing checks this list against the struct, so an entry must
  // move with its slot.
  static const char* const names[STSPI_ENTRY_SLOTS] = {
      nullptr,
      "stspi_async_read_image_v11",
      "stspi_async_wait_v11",
      "stspi_async_write_image_v11",
      "stspi_claim_v11",
      "stspi_close_evchannel_v11",
      "stspi_close_image_v11",
      "stspi_close_image_list_v11",
      "stspi_close_lsu_list_v11",
      "stspi_close_server_v11",
      "stspi_copy_extent_v11",
      "stspi_create_image_v11",
      "stspi_delete_event_v11",
      nullptr,
      "stspi_delete_image_v11",
      "stspi_get_event_v11",
      nullptr,
      nullptr,
      "stspi_get_image_prop_v11",
      "stspi_get_image_prop_byname_v11",
      "stspi_get_lsu_prop_byname_v11",
      "stspi_get_server_prop_v11",
      "stspi_get_server_prop_byname_v11",
      nullptr,
      nullptr,
      "stspi_list_image_v11",
      "stspi_list_lsu_v11",
      "stspi_open_evchannel_v11",
      "stspi_open_lsu_list_v11",
      "stspi_open_server_v11",
      "stspi_open_target_server_v11",
      "stspi_open_image_v11",
      nullptr,
      "stspi_open_image_list_v11",
      "stspi_read_image_v11",
      "stspi_terminate_v11",
      "stspi_write_image_v11",
      nullptr,
      "stspi_label_lsu_v11",
      "stspi_read_image_meta_v11",
      "stspi_write_image_meta_v11",
      "stspi_async_cancel_v11",
      "stspi_async_copy_image_v11",
      "stspi_copy_image_v11",
      "stspi_get_event_payload_v11",
      "stspi_named_async_cancel_v11",
      "stspi_named_async_copy_image_v11",
      "stspi_named_async_status_v11",
      "stspi_named_async_wait_v11",
      "stspi_get_server_config_v11",
      "stspi_set_server_config_v11",
      "stspi_begin_copy_image_v11",
      "stspi_end_copy_image_v11",
      "stspi_async_end_copy_image_v11",
      "stspi_named_async_end_copy_image_v11",
      "stspi_get_lsu_replication_prop_v11",
      nullptr,
  };
  // A function-local static array is built once and lives until the program ends, so callers may
  // keep the returned pointer.
  return names;
}

// ---- Layout checks: 456 bytes, slot k at byte 8k. ----
#define STSPI_SLOT(field, k) \
  static_assert(offsetof(stspi_entry_points_v11_t, field) == 8 * (k), "slot " #k ": " #field)
// 57 slots of 8 bytes each is 456, which holds only while every function pointer is 8 bytes, as
// sts_types.h asserts.
static_assert(sizeof(stspi_entry_points_v11_t) == 456, "entry table is 57 slots");
// Each check pins a member to byte 8k, e.g. slot 55 at byte 440, so inserting or dropping a member
// breaks the build.
STSPI_SLOT(reserved0, 0);
STSPI_SLOT(async_read_image, 1);
STSPI_SLOT(async_wait, 2);
STSPI_SLOT(async_write_image, 3);
STSPI_SLOT(claim, 4);
STSPI_SLOT(close_evchannel, 5);
STSPI_SLOT(close_image, 6);
STSPI_SLOT(close_image_list, 7);
STSPI_SLOT(close_lsu_list, 8);
STSPI_SLOT(close_server, 9);
STSPI_SLOT(copy_extent, 10);
STSPI_SLOT(create_image, 11);
STSPI_SLOT(delete_event, 12);
STSPI_SLOT(reserved13, 13);
STSPI_SLOT(delete_image, 14);
STSPI_SLOT(get_event, 15);
STSPI_SLOT(reserved16, 16);
STSPI_SLOT(reserved17, 17);
STSPI_SLOT(get_image_prop, 18);
STSPI_SLOT(get_image_prop_byname, 19);
STSPI_SLOT(get_lsu_prop_byname, 20);
STSPI_SLOT(get_server_prop, 21);
STSPI_SLOT(get_server_prop_byname, 22);
STSPI_SLOT(reserved23, 23);
STSPI_SLOT(reserved24, 24);
STSPI_SLOT(list_image, 25);
STSPI_SLOT(list_lsu, 26);
STSPI_SLOT(open_evchannel, 27);
STSPI_SLOT(open_lsu_list, 28);
STSPI_SLOT(open_server, 29);
STSPI_SLOT(open_target_server, 30);
STSPI_SLOT(open_image, 31);
STSPI_SLOT(reserved32, 32);
STSPI_SLOT(open_image_list, 33);
STSPI_SLOT(read_image, 34);
STSPI_SLOT(terminate, 35);
STSPI_SLOT(write_image, 36);
STSPI_SLOT(reserved37, 37);
STSPI_SLOT(label_lsu, 38);
STSPI_SLOT(read_image_meta, 39);
STSPI_SLOT(write_image_meta, 40);
STSPI_SLOT(async_cancel, 41);
STSPI_SLOT(async_copy_image, 42);
STSPI_SLOT(copy_image, 43);
STSPI_SLOT(get_event_payload, 44);
STSPI_SLOT(named_async_cancel, 45);
STSPI_SLOT(named_async_copy_image, 46);
STSPI_SLOT(named_async_status, 47);
STSPI_SLOT(named_async_wait, 48);
STSPI_SLOT(get_server_config, 49);
STSPI_SLOT(set_server_config, 50);
STSPI_SLOT(begin_copy_image, 51);
STSPI_SLOT(end_copy_image, 52);
STSPI_SLOT(async_end_copy_image, 53);
STSPI_SLOT(named_async_end_copy_image, 54);
STSPI_SLOT(get_lsu_replication_prop, 55);
// Slot 56 at byte 448 plus its 8 bytes reaches the 456-byte total exactly, leaving no padding at
// the end.
STSPI_SLOT(reserved56, 56);
#undef STSPI_SLOT

#endif  // VELMORA_OST_STSPI_ENTRY_POINTS_H
