// Preloaded into the executable by the process tests (LD_PRELOAD) to play
// kernel failures, each while the file that an environment variable names
// exists:
//   LATCHKEY_EPOLL_FULL     epoll refuses to watch a connected socket, failing
//                           EPOLL_CTL_ADD with ENOSPC as the kernel does once
//                           /proc/sys/fs/epoll/max_user_watches is reached;
//   LATCHKEY_ACCEPT_BROKEN  accept4 fails with EINVAL, as on a listener that
//                           no longer listens.
// Everything else, the event loops' own descriptors among it, passes through.
#include <dlfcn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

// Whether the switch file that `variable` names exists.
bool switchedOn(const char* variable) {
  const char* path = std::getenv(variable);
  return path != nullptr && access(path, F_OK) == 0;
}

// A socket that does not listen: what accept(2) returns.
bool connectedSocket(int fd) {
  int listening = 0;
  socklen_t size = sizeof listening;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0) return false;
  return listening == 0;
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int epoll_ctl(int epfd, int op, int fd, epoll_event* event) {
  using EpollCtl = int (*)(int, int, int, epoll_event*);
  static const auto real = next<EpollCtl>("epoll_ctl");
  if (op == EPOLL_CTL_ADD && switchedOn("LATCHKEY_EPOLL_FULL") && connectedSocket(fd)) {
    errno = ENOSPC;
    return -1;
  }
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(epfd, op, fd, event);
}

extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  using Accept4 = int (*)(int, sockaddr*, socklen_t*, int);
  static const auto real = next<Accept4>("accept4");
  if (switchedOn("LATCHKEY_ACCEPT_BROKEN")) {
    errno = EINVAL;
    return -1;
  }
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(fd, address, length, flags);
}
