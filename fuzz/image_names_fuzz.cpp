// Image names from outside: the host's image definition (name and date fields, checked before
// any path is made) and the names of entries of a mount directory (split into base name and
// date by the listing).
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <string>

#include "image/ImageNames.h"
#include "ost/sts_types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sts_image_def_v10_t def;
  std::memset(&def, 0, sizeof(def));
  std::memcpy(&def, data, size < sizeof(def) ? size : sizeof(def));
  std::string name, date;
  if (ImageNamesFromHost(def, name, date)) {
    if (name.size() >= sizeof(def.image_name) || date.size() >= sizeof(def.image_date)) __builtin_trap();
    bool safe = IsSafeImageName(name) && IsSafeImageName(date);
    if (safe && (name.find('/') != std::string::npos || name == ".." || date.find('/') != std::string::npos)) {
      __builtin_trap();
    }
  }
  std::string fileName(reinterpret_cast<const char*>(data), size);
  std::string base, fileDate;
  if (SplitImageFileName(fileName, base, fileDate)) {
    if (base + ":" + fileDate + ":velmora_ost_img" != fileName.substr(0, fileName.rfind(":velmora_ost_img") + 16)) {
      __builtin_trap();
    }
  }
  (void)IsSafeBackupId(fileName);
  return 0;
}
