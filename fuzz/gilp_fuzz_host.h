// Host of the data-protection fuzz targets: the key library tests' own host (files in a temporary
// folder, a fixed clock, a deterministic random source), the library started the way a host starts it,
// and one known master key, 000102...1f, as the active key 1 of domain 1. The seeds of the corpora
// are texts and files made under that key (tests/keylib/data/gilp_kat.txt and the library's own).
#ifndef GILP_FUZZ_HOST_H
#define GILP_FUZZ_HOST_H

#include <string>

namespace gilpfuzz {
constexpr unsigned kDomain = 1;
// Starts the library once per process; aborts when it cannot.
void StartOnce();
// A path in the host's temporary folder.
std::string Path(const std::string &name);
}  // namespace gilpfuzz

#endif
