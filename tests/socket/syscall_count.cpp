/*
 * Puts counting wrappers in front of the two system calls. Each wrapper reports to one shared
 * Counts object before entering the kernel, so refused calls are counted too. A test calls watch()
 * through syscallCount(), then reads the tallies.
 */
#include "syscall_count.hpp"

#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>

namespace latchkey::testing {
namespace {

class Counts final : public SyscallCount {
 public:
  void watch(int fd) override {
    // Cleared before the new descriptor is stored, so no call counted for it is wiped.
    adds_ = modifies_ = deletes_ = fionbio_ = 0;
    fd_ = fd;
  }
  int adds() const override { return adds_; }
  int modifies() const override { return modifies_; }
  int deletes() const override { return deletes_; }
  int fionbio() const override { return fionbio_; }

  void epollCtl(int op, int fd) {
    if (fd != fd_) return;
    if (op == EPOLL_CTL_ADD) ++adds_;
    if (op == EPOLL_CTL_MOD) ++modifies_;
    if (op == EPOLL_CTL_DEL) ++deletes_;
  }
  void ioctl(int fd, unsigned long request) {
    if (fd == fd_ && request == FIONBIO) ++fionbio_;
  }

 private:
  // Atomic because wrappers run on whichever thread makes the call.
  std::atomic<int> fd_{-1};
  std::atomic<int> adds_{0}, modifies_{0}, deletes_{0}, fionbio_{0};
};

Counts& counts() {
  static Counts instance;
  return instance;
}

}  // namespace

SyscallCount& syscallCount() {
  return counts();
}

}  // namespace latchkey::testing

extern "C" int epoll_ctl(int epfd, int op, int fd, epoll_event* event) {
  latchkey::testing::counts().epollCtl(op, fd);
  // Goes through syscall(), since calling epoll_ctl here would recurse; errno is set as usual.
  return static_cast<int>(::syscall(SYS_epoll_ctl, epfd, op, fd, event));
}

extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  latchkey::testing::counts().ioctl(fd, request);
  return static_cast<int>(::syscall(SYS_ioctl, fd, request, argument));
}
