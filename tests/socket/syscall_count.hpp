// Counts of the epoll_ctl and FIONBIO calls made on one watched descriptor
// by this process. syscall_count.cpp defines epoll_ctl and ioctl, which the
// executable that links it then calls in place of the C library's; they
// count and pass every call on to the kernel.
#pragma once

namespace latchkey::testing {

class SyscallCount {
 public:
  virtual ~SyscallCount() = default;
  // Counts calls on `fd` only, from zero; -1 watches none.
  virtual void watch(int fd) = 0;
  virtual int adds() const = 0;
  virtual int modifies() const = 0;
  virtual int deletes() const = 0;
  virtual int fionbio() const = 0;
};

SyscallCount& syscallCount();

}  // namespace latchkey::testing
