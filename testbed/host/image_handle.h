// An open image of the plug-in, closed at the end of the scope unless closed explicitly. A backup
// closes it explicitly: the close is where the plug-in finds that the image was deleted or
// replaced while it was written, so success may be reported only once the close succeeded.
#ifndef VELMORA_TESTBED_HOST_IMAGE_HANDLE_H
#define VELMORA_TESTBED_HOST_IMAGE_HANDLE_H

#include "plugin.h"

namespace ost_host {

struct ImageHandle {
  explicit ImageHandle(const Plugin& p) : plugin(p) {}
  ~ImageHandle() { (void)Close(); }
  ImageHandle(const ImageHandle&) = delete;
  ImageHandle& operator=(const ImageHandle&) = delete;

  // Closes the image (as complete when `complete` is set) and gives the plug-in's status; 0 when
  // nothing is open.
  int Close() {
    if (handle == nullptr) return 0;
    stsp_image_handle_s* open = handle;
    handle = nullptr;
    return plugin.Call(&stspi_entry_points_v11_t::close_image, open, complete, 0);
  }

  const Plugin& plugin;
  stsp_image_handle_s* handle = nullptr;
  int complete = 0;
};

}  // namespace ost_host

#endif  // VELMORA_TESTBED_HOST_IMAGE_HANDLE_H
