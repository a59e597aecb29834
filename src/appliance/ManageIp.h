// The management-IP lists of the appliances, two text files in /opt/Velmora/conf/ keyed by the
// storage server's address (the host part of its name):
//
//  - storageIpList.txt, written by the administrator: "<key> <ip> <ip> ..." lines naming the
//    further management addresses a login may try (read only).
//  - usefulIp.txt, kept by the plug-in: "<key> <ip>" lines naming the address of the last
//    successful login (the working address), which later requests and logins try first.
//
// Lines are split at runs of blanks; only lines holding a blank are read; the key must match
// exactly. An address that IsSafeAddress refuses is skipped (a refused line never reaches a URL).
// usefulIp.txt is rewritten whole by velmora::ReplaceFileWhole (FileReplace.h: a temporary file,
// flushed, renamed over it, the folder flushed; a link at the name is refused) under an advisory
// lock on usefulIp.txt.lock, so a reader sees the old or the new file and two writers (threads or
// processes) never lose each other's lines. Nothing is ever recorded under an empty key.
#ifndef VELMORA_MANAGE_IP_H
#define VELMORA_MANAGE_IP_H

#include <string>
#include <vector>

#include "common/Types.h"

namespace ost_common {

// Appends the management addresses listed for `key` to `out` (never cleared), every line of the
// key in file order, repeats kept. In a field, one character alone is skipped and a last
// character that is not a decimal digit (a trailing CR or comma) is dropped. 0 when `out` is not
// empty afterwards; -1 when the list cannot be read or `out` is empty.
mp_int32 GetOtherManageIp(std::vector<mp_string>& out, const mp_string& key);
// One line of storageIpList.txt: appends its addresses when it belongs to `key`.
mp_void FillServerIPLists(std::vector<mp_string>& out, const mp_string& key,
                          const mp_string& record);

// Sets `out` to the working address of `key` (the last line of the key wins); leaves it alone
// when there is none or the file cannot be read. A trailing CR of the address is dropped.
mp_void GetUsefulManageIp(mp_string& out, const mp_string& key);
// One line of usefulIp.txt: sets `out` when it belongs to `key`.
mp_void FillUsfulIP(mp_string& out, const mp_string& key, const mp_string& record);

// Records `ip` as the working address of `key`: nothing when the key's first line already names
// it; otherwise that line is replaced (or the record appended, or the file created), keeping the
// other lines and their order. Empty or refused texts record nothing.
mp_void ModifyUsefulManageIp(const mp_string& ip, const mp_string& key);

}  // namespace ost_common

#endif  // VELMORA_MANAGE_IP_H
