// Host stand-in: builders for the records the host hands to a plug-in, and byte-pattern helpers
// to see which bytes a plug-in wrote.
#ifndef VELMORA_TESTBED_HOST_RECORDS_H
#define VELMORA_TESTBED_HOST_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "ost/sts_types.h"

namespace ost_host {

// A host session whose log callback records every call. The host's own bytes hold a pattern.
// The session must stay at one address while the plug-in may call it (it is its user data).
class Session {
 public:
  struct Record {
    std::string text;
    int severity;
  };

  // Without a callback when `with_callback` is false (the plug-in must then not call one).
  explicit Session(bool with_callback = true);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const sts_session_def_t* def() const { return &def_; }
  std::vector<Record> records() const;

 private:
  static void LogCallback(void* user_data, const char* text, int severity);

  sts_session_def_t def_;
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

// The longest text each field of the host's records holds: its last byte is the terminator.
constexpr size_t kMaxLsuName = sizeof(stsp_lsu_t::lsu_name) - 1;
constexpr size_t kMaxImageName = sizeof(sts_image_def_v10_t::image_name) - 1;
constexpr size_t kMaxImageDate = sizeof(sts_image_def_v10_t::image_date) - 1;
constexpr size_t kMaxOpName = sizeof(sts_opname_v11_t::op_name) - 1;
// User name and password together, each with its terminator.
constexpr size_t kCredentialsRoom = sizeof(sts_cred_t::text);

// Credentials: the user at byte 8, the password right after the user's terminator. Throws
// std::length_error when both do not fit the record.
sts_cred_t MakeCredentials(const std::string& user, const std::string& password);

// An LSU reference to `lsu_name` on the server of `server_handle`. Throws std::length_error
// for a name of 1024 bytes or more.
stsp_lsu_t MakeLsuRef(stsp_server_handle_t server_handle, const std::string& lsu_name);

// An image definition with the given name and date; every other byte carries a pattern derived
// from `seed`, so a record handed back can be compared byte for byte. Throws std::length_error
// when the name or the date does not fit.
sts_image_def_v10_t MakeImageDef(const std::string& name, const std::string& date, uint8_t seed = 0x5a);

// An operation name (empty text gives the empty name). Throws std::length_error from 256 bytes.
sts_opname_v11_t MakeOpName(const std::string& name);

// Fills `size` bytes with `byte`.
void FillPattern(void* record, size_t size, uint8_t byte);

// Offsets of the bytes that no longer hold `byte`.
std::vector<size_t> ChangedBytes(const void* record, size_t size, uint8_t byte);

// Capability numbers whose bits are set in a server information record, ascending.
std::vector<int> CapabilityNumbers(const sts_server_info_t& info);

}  // namespace ost_host

#endif  // VELMORA_TESTBED_HOST_RECORDS_H
