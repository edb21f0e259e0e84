// A file descriptor owned for a scope: closed when it goes out of it.
#pragma once

#include <unistd.h>

namespace latchkey {

struct Descriptor {
  int fd = -1;
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace latchkey
