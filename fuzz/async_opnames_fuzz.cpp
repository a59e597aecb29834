// Operation names from the host: 256-byte records that need not hold a terminator, read as the
// task names of the task manager, the keys of the copy-name registry and the name field of
// status events.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "events/AsyncTask.h"
#include "events/ImageSet.h"
#include "ost/sts_status.h"
#include "ost/sts_types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ImageSet* registry = new ImageSet();
  sts_opname_v11_t name;
  std::memset(&name, 0, sizeof(name));
  std::memcpy(&name, data, size < sizeof(name) ? size : sizeof(name));
  std::string text = OpNameText(name);
  if (text.size() > sizeof(name.op_name) || text.find('\0') != std::string::npos) __builtin_trap();
  if (text.size() < sizeof(name.op_name) && name.op_name[text.size()] != '\0') __builtin_trap();

  sts_aioresult_v11_t result;
  std::memset(&result, 0, sizeof(result));
  if (size > sizeof(name)) {
    std::memcpy(&result, data + sizeof(name), std::min(sizeof(result), size - sizeof(name)));
  }
  sts_event_v11_t event = MakeStatusEvent(text, result);
  size_t field = strnlen(event.op_name.op_name, sizeof(event.op_name.op_name));
  if (field == sizeof(event.op_name.op_name)) __builtin_trap();  // always terminated
  if (field != 0 && std::string(event.op_name.op_name) != text) __builtin_trap();
  if (event.event_type != 2 || std::memcmp(&event.result, &result, sizeof(result)) != 0) __builtin_trap();

  // Registered until released, whatever the bytes.
  if (registry->addTask(name, 0, nullptr) != STS_EOK) __builtin_trap();
  if (registry->addTask(name, 0, nullptr) != STS_CODE_BUSY) __builtin_trap();
  registry->decTask(name);
  registry->release(name);
  if (registry->addTask(name, 0, nullptr) != STS_EOK) __builtin_trap();
  registry->release(name);
  return 0;
}
