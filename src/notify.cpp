#include "notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace latchkey {

// The protocol is a single datagram, so it is written here rather than linked
// from libsystemd: the service then needs no library beyond those it has.
bool notifySystemd(std::string_view state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (!name || *name == '\0') return true;
  const std::size_t length = std::strlen(name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name[0] != '/' && name[0] != '@') return false;
  if (length > sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, name, length);
  // An abstract name begins with a zero byte in place of the "@".
  if (name[0] == '@') address.sun_path[0] = '\0';
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), size);
  ::close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

}  // namespace latchkey
