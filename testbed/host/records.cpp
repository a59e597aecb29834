/*
 * Builds the records a host hands to a plug-in and checks which bytes the plug-in wrote back.
 * Session fills its definition with a byte pattern and collects the plug-in's log callbacks under
 * a mutex. The Make functions zero or pattern a record, then copy text fields through CopyText,
 * which throws std::length_error rather than truncate.
 */
#include "records.h"

#include <string.h>

#include <stdexcept>

namespace ost_host {

namespace {

// Text and its terminator must fit, so a 256-byte field takes at most 255 characters. An embedded
// NUL is refused because the field would read back shorter than `text`.
void CopyText(char* field, size_t field_size, const std::string& text, const char* what) {
  if (text.size() >= field_size || text.find('\0') != std::string::npos) {
    throw std::length_error(std::string(what) + " does not fit its field");
  }
  memcpy(field, text.c_str(), text.size() + 1);
}

}  // namespace

Session::Session(bool with_callback) {
  // Every byte starts as 0xC5, so ChangedBytes(def(), sizeof *def(), 0xC5) lists only what was
  // written later. The two fields set next are among those bytes.
  FillPattern(&def_, sizeof def_, 0xC5);
  def_.log_user_data = this;
  def_.log_callback = with_callback ? &Session::LogCallback : nullptr;
}

// `user_data` is the Session itself. The lock keeps records() from copying `records_` while it
// grows. A null text is stored as "".
void Session::LogCallback(void* user_data, const char* text, int severity) {
  auto* self = static_cast<Session*>(user_data);
  std::lock_guard<std::mutex> lock(self->mu_);
  self->records_.push_back({text != nullptr ? text : "", severity});
}

std::vector<Session::Record> Session::records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

sts_cred_t MakeCredentials(const std::string& user, const std::string& password) {
  sts_cred_t cred;
  memset(&cred, 0, sizeof cred);
  // Both texts need their terminators, so "a" and "bc" take 2 + 3 = 5 bytes.
  if (user.size() + 1 + password.size() + 1 > sizeof cred.text ||
      user.find('\0') != std::string::npos || password.find('\0') != std::string::npos) {
    throw std::length_error("credentials do not fit the record");
  }
  memcpy(cred.text, user.c_str(), user.size() + 1);
  memcpy(cred.text + user.size() + 1, password.c_str(), password.size() + 1);
  return cred;
}

stsp_lsu_t MakeLsuRef(stsp_server_handle_t server_handle, const std::string& lsu_name) {
  stsp_lsu_t lsu;
  memset(&lsu, 0, sizeof lsu);
  lsu.server_handle = server_handle;
  CopyText(lsu.lsu_name, sizeof lsu.lsu_name, lsu_name, "LSU name");
  return lsu;
}

sts_image_def_v10_t MakeImageDef(const std::string& name, const std::string& date, uint8_t seed) {
  sts_image_def_v10_t idef;
  auto* bytes = reinterpret_cast<unsigned char*>(&idef);
  // No pattern byte is zero because of the |1: with seed 0x5a, byte 0 is 0x5b and byte 1 is 31 +
  // 90 = 0x79.
  for (size_t i = 0; i < sizeof idef; ++i) bytes[i] = static_cast<unsigned char>(i * 31 + seed) | 1;
  CopyText(idef.image_name, sizeof idef.image_name, name, "image name");
  CopyText(idef.image_date, sizeof idef.image_date, date, "image date");
  return idef;
}

sts_opname_v11_t MakeOpName(const std::string& name) {
  sts_opname_v11_t op;
  memset(&op, 0, sizeof op);
  CopyText(op.op_name, sizeof op.op_name, name, "operation name");
  return op;
}

void FillPattern(void* record, size_t size, uint8_t byte) { memset(record, byte, size); }

std::vector<size_t> ChangedBytes(const void* record, size_t size, uint8_t byte) {
  std::vector<size_t> changed;
  const auto* bytes = static_cast<const unsigned char*>(record);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != byte) changed.push_back(i);
  }
  return changed;
}

std::vector<int> CapabilityNumbers(const sts_server_info_t& info) {
  std::vector<int> numbers;
  for (int word = 0; word < STS_SERVER_CAP_WORDS; ++word) {
    for (int bit = 0; bit < 32; ++bit) {
      // Bit `bit` of word `word` is number word*32+bit, so word 1, bit 3 gives 35.
      if (info.capabilities[word] & (1u << bit)) numbers.push_back(word * 32 + bit);
    }
  }
  return numbers;
}

}  // namespace ost_host
