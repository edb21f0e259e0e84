// The access log's hooks in the frame: where its lines go, and the outcome
// that the service above the frame gives the request being served.
#pragma once

#include <string_view>

namespace latchkey {
class Logger;
}

namespace latchkey::http {

// The access log's sink; null (the default) logs no request. Set once before
// any loop serves, never changed while they do.
inline constinit Logger* accessLog = nullptr;

// The outcome name of this thread's request (a token check's or a login's,
// as the metrics label them), set by the service while the access log is on;
// the frame clears it after each request.
inline constinit thread_local std::string_view requestOutcome;

// Notes `outcome` for the access line of this thread's request.
inline void noteOutcome(std::string_view outcome) {
  if (accessLog) requestOutcome = outcome;
}

}  // namespace latchkey::http
