// Linked into release executables only (WENDRY_STATIC_DEPS), with -Wl,--wrap=arc4random.
//
// The static libstdc++ refers to arc4random, which glibc has only since 2.36, from
// std::random_device, and every use of the standard exception classes pulls that in.
// Bound to glibc's, it would keep the executable from starting on older systems such as
// Ubuntu 22.04 (glibc 2.35). The wrapper takes its place with getrandom(2).
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <sys/random.h>

extern "C" uint32_t __wrap_arc4random() {
  uint32_t value = 0;
  while (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    if (errno != EINTR) {
      std::abort();
    }
  }
  return value;
}
