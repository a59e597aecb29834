// Start of the key library for the master-key file and synchronisation fuzz targets: the key library
// tests' own host (files in a temporary folder, a fixed clock, a deterministic random source), the
// library started once per process in the role given.
#ifndef TORV_FUZZ_START_H
#define TORV_FUZZ_START_H

#include <stdint.h>

#include <string>

namespace torvfuzz {
// Starts the library once per process (role 1 master, 0 agent); aborts when it cannot.
void StartOnce(uint32_t role);
std::string Path(const std::string &name);
}  // namespace torvfuzz

#endif
