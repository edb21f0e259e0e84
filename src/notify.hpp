// systemd's start-up and stop notification (sd_notify(3)'s protocol): one
// datagram to the socket that NOTIFY_SOCKET names, sent only where it is set.
#pragma once

#include <string_view>

namespace latchkey {

// Sends `state` ("READY=1", "STOPPING=1") to the socket that NOTIFY_SOCKET
// names: a path, or an abstract name written with a leading "@". Does nothing
// when the variable is unset or empty; returns false when it is set but the
// datagram could not be sent (a name too long, no such socket).
bool notifySystemd(std::string_view state);

}  // namespace latchkey
