// The web PKI trust anchors compiled into the library (PEM bundle generated
// at build time from the system's CA bundle).
#pragma once

#include <cstddef>

namespace brisolt {
extern const char kWebPkiRootsPem[];
extern const std::size_t kWebPkiRootsPemSize;
} // namespace brisolt
