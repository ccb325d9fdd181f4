// The mode state's C++ side, shared by the module's folders.
#ifndef OSKEL_SRC_MODESTATE_H
#define OSKEL_SRC_MODESTATE_H

#include "oskel/modestate.h"

#include <cstddef>

namespace oskel {
inline constexpr unsigned char api_mode_byte = 'A';
inline bool api_mode() { return __QEMLOR_data_type == api_mode_byte; }

// Copies at most `max` bytes of a host's text, stopping at its terminator,
// and terminates the copy (`dst` holds max + 1 bytes). A text the host never
// handed over reads as the empty text.
inline void copy_host_text(char *dst, const char *src, std::size_t max) {
  std::size_t n = 0;
  if (src != nullptr)
    while (n < max && src[n] != '\0') {
      dst[n] = src[n];
      ++n;
    }
  dst[n] = '\0';
}
}  // namespace oskel

#endif
