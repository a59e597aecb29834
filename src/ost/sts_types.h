// Host interface of the OpenStorage plug-in (version 11): scalar types and the records that the
// host passes to the plug-in and that the plug-in fills.
//
// These are our own definitions. Only the byte offsets, widths and sizes that the plug-in reads
// or writes are fixed; every other byte belongs to the host and is kept here as an opaque byte
// array so that each fixed field lands at its fixed offset (checked by the static_asserts
// below). Layout: 64-bit x86, little-endian; texts are NUL-terminated inside fixed arrays.
//
// Field names are ours, except where the plug-in's own code and log texts already use a name
// (sln_name, ls_server, ls_lsu, lsu_def, sld_rep_targets, op_name, ev_seqno,
// aio_bytes_transferred).
#ifndef VELMORA_OST_STS_TYPES_H
#define VELMORA_OST_STS_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t sts_uint64_t;
typedef uint32_t sts_uint32_t;
typedef uint64_t sts_evseqno_v11_t;

// ---- Plug-in handles: opaque to the host, which only keeps and returns their addresses. ----
// Their fields are in stsp_handles.h (the plug-in's side).
struct stsp_server_handle_s;
struct stsp_lsu_list_handle_s;
struct stsp_image_list_handle_s;
struct stsp_image_handle_s;
struct stsp_evc_handle_s;
struct stsp_opid_s;  // never defined: an operation id is the address of the plug-in's task
typedef struct stsp_server_handle_s* stsp_server_handle_t;
typedef struct stsp_lsu_list_handle_s* stsp_lsu_list_handle_t;
typedef struct stsp_image_list_handle_s* stsp_image_list_handle_t;
typedef struct stsp_image_handle_s* stsp_image_handle_t;
typedef struct stsp_evc_handle_s* stsp_evc_handle_t;
typedef struct stsp_opid_s* stsp_opid_t;

// ---- API record, filled by stspi_init. The host owns any bytes past byte 592. ----
typedef struct stspi_api {
  sts_uint64_t version;           // 0: interface version implemented
  const void* entry_points;       // 8: address of the entry table
  char disk_type[32];             // 16: storage-server prefix served
  char label[32];                 // 48: plug-in label
  unsigned char host_80[448];     // 80..527: host's
  sts_uint32_t host_word_528;     // 528
  sts_uint32_t host_word_532;     // 532
  sts_uint64_t host_word_536;     // 536
  sts_uint64_t host_word_544;     // 544
  sts_uint64_t host_word_552;     // 552
  char build_version[32];         // 560: build version text
} stspi_api_t;

// ---- Host session. The plug-in reads only the log callback and its user data. ----
typedef void (*sts_session_log_fn)(void* user_data, const char* text, int severity);
typedef struct sts_session_def {
  unsigned char host_0[520];      // 0..519: host's
  void* log_user_data;            // 520: first argument of the log callback
  sts_session_log_fn log_callback;  // 528: may be null
} sts_session_def_t;
typedef sts_session_def_t sts_session_def_v7_t;

// ---- Credentials. The user name is the NUL-terminated text at byte 8; the password is the
// NUL-terminated text right after the user name's terminator. The record's size is the host's;
// we fix it at 1024 bytes, and readers must find both terminators inside the record. ----
#define STS_CRED_TEXT_SIZE 1016
typedef struct sts_cred {
  unsigned char host_0[8];        // 0..7: host's
  char text[STS_CRED_TEXT_SIZE];  // 8: user NUL password NUL
} sts_cred_t;
typedef sts_cred_t sts_cred_v7_t;

// ---- Server information, filled by the two server-property entry points. ----
#define STS_SERVER_CAP_WORDS 20   // words 0..19: capability numbers 0..639
typedef struct sts_server_info_v8 {
  char server_name[512];          // 0: host part of the storage-server name
  unsigned char host_512[512];    // 512..1023: host's
  sts_uint32_t server_flags;      // 1024
  unsigned char host_1028[8];     // 1028..1035: host's
  sts_uint32_t capabilities[STS_SERVER_CAP_WORDS];  // 1036: number n is bit n%32 of word n/32
} sts_server_info_v8_t;
typedef sts_server_info_v8_t sts_server_info_t;

// ---- LSU reference, 1032 bytes; also built by the plug-in itself. ----
typedef struct stsp_lsu_v7 {
  struct stsp_server_handle_s* server_handle;  // 0
  char lsu_name[1024];            // 8
} stsp_lsu_v7_t;
typedef stsp_lsu_v7_t stsp_lsu_t;

typedef struct sts_lsu_name {
  char sln_name[1024];
} sts_lsu_name_t;

// ---- A replication peer: server name (disk type ":" server) and LSU name. ----
typedef struct sts_lsu_spec_v11 {
  char ls_server[512];            // 0
  sts_lsu_name_t ls_lsu;          // 512
} sts_lsu_spec_v11_t;

// ---- LSU definition, 4216 bytes (embedded at byte 520 of the LSU information record). ----
typedef struct sts_lsu_def_v11 {
  sts_uint64_t version;           // 0
  char lsu_name[1024];            // 8
  sts_uint32_t host_word_1032;    // 1032
  sts_uint32_t host_word_1036;    // 1036
  unsigned char host_1040[3072];  // 1040..4111: host's
  sts_uint32_t lsu_flags;         // 4112
  unsigned char host_4116[4];     // 4116..4119: host's
  sts_uint64_t max_transfer;      // 4120: bytes
  sts_uint64_t block_size;        // 4128: bytes
  unsigned char host_4136[72];    // 4136..4207: host's
  sts_uint32_t rep_sources;       // 4208: number of replication sources
  sts_uint32_t sld_rep_targets;   // 4212: number of replication targets
} sts_lsu_def_v11_t;

// ---- LSU information, 4776 bytes, cleared whole before it is filled. ----
typedef struct sts_lsu_info_v11 {
  sts_uint64_t version;           // 0
  char server_name[512];          // 8: host part of the storage-server name
  sts_lsu_def_v11_t lsu_def;      // 520
  sts_uint64_t capacity;          // 4736
  sts_uint64_t capacity_again;    // 4744
  sts_uint64_t used;              // 4752
  sts_uint64_t used_again;        // 4760
  sts_uint64_t image_count;       // 4768
} sts_lsu_info_v11_t;

// ---- Image definition, 6352 bytes. Only the name and the date are read; every byte is kept
// and handed back unchanged (it is the image file's header). The date text's width is the
// host's: read it bounded by the end of the record. ----
#define STS_IMAGE_DATE_OFFSET 1032
typedef struct sts_image_def_v10 {
  unsigned char host_0[8];        // 0..7: host's
  char image_name[1024];          // 8
  char image_date[6352 - STS_IMAGE_DATE_OFFSET];  // 1032: date text, then host's bytes
} sts_image_def_v10_t;

// ---- Image information, 12048 bytes, cleared whole before it is filled. ----
typedef struct sts_image_info_v10 {
  sts_uint64_t version;           // 0
  sts_image_def_v10_t image_def;  // 8: the stored definition
  char server_name[512];          // 6360: host part of the storage-server name
  char lsu_name[1024];            // 6872: 1024 raw bytes
  sts_uint64_t image_size;        // 7896: bytes
  sts_uint64_t block_size;        // 7904: 512
  unsigned char host_7912[4128];  // 7912..12039: host's
  sts_uint32_t host_word_12040;   // 12040: 4
  unsigned char host_12044[4];    // 12044..12047: host's
} sts_image_info_v10_t;

// ---- Operation name, 256 bytes, always passed BY VALUE. Empty when op_name[0] is 0. ----
typedef struct sts_opname_v11 {
  char op_name[256];
} sts_opname_v11_t;

// ---- Result of an asynchronous operation. ----
typedef struct sts_aioresult_v11 {
  sts_uint64_t aio_bytes_transferred;  // 0
  int32_t aio_status;             // 8: status code; 2060005 while not finished
  unsigned char pad_12[4];        // 12: copied along, never set
} sts_aioresult_v11_t;

// ---- Event, 12608 bytes, stored and read whole. ----
typedef struct sts_event_v11 {
  sts_uint64_t version;           // 0: 11 when stored
  sts_uint64_t ev_seqno;          // 8
  char server_name[512];          // 16: disk type ":" host, written on delivery
  sts_uint64_t event_type;        // 528: 1 via a storage server, 2 async status
  sts_uint64_t payload_length;    // 536
  sts_uint32_t word_544;          // 544
  sts_uint32_t word_548;          // 548
  sts_opname_v11_t op_name;       // 552: operation name (status events)
  sts_aioresult_v11_t result;     // 808: operation result (status events)
  unsigned char host_824[11784];  // 824..12607: host's
} sts_event_v11_t;

// The host's event callback of a push channel; no result is read.
typedef void (*sts_evhandler_v11_t)(sts_event_v11_t* event);

// Passed through image writes by address and never read: left incomplete on purpose.
typedef struct sts_stat_v7 sts_stat_v7_t;
typedef sts_stat_v7_t sts_stat_t;

#ifdef __cplusplus
}  // extern "C"
#endif

// ---- Layout checks: each fixed size and offset. ----
#define STS_LAYOUT(type, field, off) static_assert(offsetof(type, field) == (off), #type "." #field)

static_assert(sizeof(void*) == 8, "the host interface is defined for 64-bit hosts");

static_assert(sizeof(stspi_api_t) == 592, "stspi_api_t");
STS_LAYOUT(stspi_api_t, version, 0);
STS_LAYOUT(stspi_api_t, entry_points, 8);
STS_LAYOUT(stspi_api_t, disk_type, 16);
STS_LAYOUT(stspi_api_t, label, 48);
STS_LAYOUT(stspi_api_t, host_word_528, 528);
STS_LAYOUT(stspi_api_t, host_word_532, 532);
STS_LAYOUT(stspi_api_t, host_word_536, 536);
STS_LAYOUT(stspi_api_t, host_word_544, 544);
STS_LAYOUT(stspi_api_t, host_word_552, 552);
STS_LAYOUT(stspi_api_t, build_version, 560);

static_assert(sizeof(sts_session_def_t) == 536, "sts_session_def_t");
STS_LAYOUT(sts_session_def_t, log_user_data, 520);
STS_LAYOUT(sts_session_def_t, log_callback, 528);

static_assert(sizeof(sts_cred_t) == 1024, "sts_cred_t");
STS_LAYOUT(sts_cred_t, text, 8);

static_assert(sizeof(sts_server_info_v8_t) == 1116, "sts_server_info_v8_t");
STS_LAYOUT(sts_server_info_v8_t, server_name, 0);
STS_LAYOUT(sts_server_info_v8_t, server_flags, 1024);
STS_LAYOUT(sts_server_info_v8_t, capabilities, 1036);
STS_LAYOUT(sts_server_info_v8_t, capabilities[19], 1112);

static_assert(sizeof(stsp_lsu_v7_t) == 1032, "stsp_lsu_v7_t");
STS_LAYOUT(stsp_lsu_v7_t, server_handle, 0);
STS_LAYOUT(stsp_lsu_v7_t, lsu_name, 8);

static_assert(sizeof(sts_lsu_name_t) == 1024, "sts_lsu_name_t");

static_assert(sizeof(sts_lsu_spec_v11_t) == 1536, "sts_lsu_spec_v11_t");
STS_LAYOUT(sts_lsu_spec_v11_t, ls_server, 0);
STS_LAYOUT(sts_lsu_spec_v11_t, ls_lsu, 512);

static_assert(sizeof(sts_lsu_def_v11_t) == 4216, "sts_lsu_def_v11_t");
STS_LAYOUT(sts_lsu_def_v11_t, version, 0);
STS_LAYOUT(sts_lsu_def_v11_t, lsu_name, 8);
STS_LAYOUT(sts_lsu_def_v11_t, host_word_1032, 1032);
STS_LAYOUT(sts_lsu_def_v11_t, host_word_1036, 1036);
STS_LAYOUT(sts_lsu_def_v11_t, lsu_flags, 4112);
STS_LAYOUT(sts_lsu_def_v11_t, max_transfer, 4120);
STS_LAYOUT(sts_lsu_def_v11_t, block_size, 4128);
STS_LAYOUT(sts_lsu_def_v11_t, rep_sources, 4208);
STS_LAYOUT(sts_lsu_def_v11_t, sld_rep_targets, 4212);

static_assert(sizeof(sts_lsu_info_v11_t) == 4776, "sts_lsu_info_v11_t");
STS_LAYOUT(sts_lsu_info_v11_t, version, 0);
STS_LAYOUT(sts_lsu_info_v11_t, server_name, 8);
STS_LAYOUT(sts_lsu_info_v11_t, lsu_def, 520);
STS_LAYOUT(sts_lsu_info_v11_t, lsu_def.lsu_name, 528);
STS_LAYOUT(sts_lsu_info_v11_t, lsu_def.host_word_1032, 1552);
STS_LAYOUT(sts_lsu_info_v11_t, lsu_def.host_word_1036, 1556);
STS_LAYOUT(sts_lsu_info_v11_t, lsu_def.lsu_flags, 4632);
STS_LAYOUT(sts_lsu_info_v11_t, lsu_def.max_transfer, 4640);
STS_LAYOUT(sts_lsu_info_v11_t, lsu_def.block_size, 4648);
STS_LAYOUT(sts_lsu_info_v11_t, lsu_def.rep_sources, 4728);
STS_LAYOUT(sts_lsu_info_v11_t, lsu_def.sld_rep_targets, 4732);
STS_LAYOUT(sts_lsu_info_v11_t, capacity, 4736);
STS_LAYOUT(sts_lsu_info_v11_t, capacity_again, 4744);
STS_LAYOUT(sts_lsu_info_v11_t, used, 4752);
STS_LAYOUT(sts_lsu_info_v11_t, used_again, 4760);
STS_LAYOUT(sts_lsu_info_v11_t, image_count, 4768);

static_assert(sizeof(sts_image_def_v10_t) == 6352, "sts_image_def_v10_t");
STS_LAYOUT(sts_image_def_v10_t, image_name, 8);
STS_LAYOUT(sts_image_def_v10_t, image_date, 1032);

static_assert(sizeof(sts_image_info_v10_t) == 12048, "sts_image_info_v10_t");
STS_LAYOUT(sts_image_info_v10_t, version, 0);
STS_LAYOUT(sts_image_info_v10_t, image_def, 8);
STS_LAYOUT(sts_image_info_v10_t, server_name, 6360);
STS_LAYOUT(sts_image_info_v10_t, lsu_name, 6872);
STS_LAYOUT(sts_image_info_v10_t, image_size, 7896);
STS_LAYOUT(sts_image_info_v10_t, block_size, 7904);
STS_LAYOUT(sts_image_info_v10_t, host_word_12040, 12040);

static_assert(sizeof(sts_opname_v11_t) == 256, "sts_opname_v11_t");

static_assert(sizeof(sts_aioresult_v11_t) == 16, "sts_aioresult_v11_t");
STS_LAYOUT(sts_aioresult_v11_t, aio_bytes_transferred, 0);
STS_LAYOUT(sts_aioresult_v11_t, aio_status, 8);

static_assert(sizeof(sts_event_v11_t) == 12608, "sts_event_v11_t");
STS_LAYOUT(sts_event_v11_t, version, 0);
STS_LAYOUT(sts_event_v11_t, ev_seqno, 8);
STS_LAYOUT(sts_event_v11_t, server_name, 16);
STS_LAYOUT(sts_event_v11_t, event_type, 528);
STS_LAYOUT(sts_event_v11_t, payload_length, 536);
STS_LAYOUT(sts_event_v11_t, word_544, 544);
STS_LAYOUT(sts_event_v11_t, word_548, 548);
STS_LAYOUT(sts_event_v11_t, op_name, 552);
STS_LAYOUT(sts_event_v11_t, result, 808);

#undef STS_LAYOUT

#endif  // VELMORA_OST_STS_TYPES_H
