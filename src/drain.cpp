/*
 * Ends the process in an orderly way on the first signal. Construction registers the signals and
 * one wait on the server's first loop. That wait's handler starts the drain, arms another wait for
 * a repeated signal and polls the open connections until none is left or the bound has passed,
 * then exits the process.
 */
#include "drain.hpp"

#include <csignal>
#include <cstdlib>
#include <string>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/access.hpp"

namespace latchkey {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// How often a drain looks whether any connection is left.
constexpr std::chrono::milliseconds kPollEvery{5};

std::string signalName(int signal) {
  return signal == SIGINT ? "SIGINT" : "SIGTERM";
}

std::string connections(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " connection" : " connections");
}

std::string millisecondsSince(Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return std::to_string(ms.count()) + " ms";
}

}  // namespace

struct DrainOnSignal::Impl {
  http::Server& server;
  Logger& log;
  std::chrono::seconds bound;
  std::function<void()> starting;
  net::signal_set signals;
  net::steady_timer poll;
  Clock::time_point start;

  Impl(http::Server& s, Logger& l, std::chrono::seconds b, std::function<void()> f)
      : server(s),
        log(l),
        bound(b),
        starting(std::move(f)),
        signals(s.firstLoop(), SIGTERM, SIGINT),
        poll(s.firstLoop()) {}

  void begin(int signal) {
    // Taken before starting() and drain(), so the time they use counts towards the bound.
    start = Clock::now();
    starting();
    log.plain("drain on " + signalName(signal) + ": no new connections; " +
              connections(server.openConnections()) + " open, closed within " +
              std::to_string(bound.count()) + " s");
    server.drain();
    // A second signal ends the process at once, as the signal does unhandled.
    signals.async_wait([](const boost::system::error_code& ec, int again) {
      if (ec) return;
      // The default action must be back before raise, which would otherwise just reach Asio's
      // handler again; the process then dies by the signal.
      std::signal(again, SIG_DFL);
      std::raise(again);
    });
    wait();
  }

  void wait() {
    poll.expires_after(kPollEvery);
    poll.async_wait([this](const boost::system::error_code& ec) {
      // A cancelled wait arrives with an error, possibly after this object is gone, so nothing of
      // it is touched.
      if (ec) return;
      const std::size_t open = server.openConnections();
      // end never returns, so no else is needed; with none open the drain counts as complete even
      // past the bound.
      if (open == 0) end("drained after " + millisecondsSince(start) + ": no connection left");
      if (Clock::now() - start >= bound)
        end("drain bound of " + std::to_string(bound.count()) + " s reached: " + connections(open) +
            " closed unfinished");
      wait();
    });
  }

  // The connections still open close with the process.
  [[noreturn]] void end(const std::string& line) {
    log.plain(line);
    log.flush();
    // Each loop handed its access lines to the log before its last
    // connection closed; they are out before the process ends.
    if (Logger* access = http::accessLog) access->flush();
    // _Exit runs no destructors or atexit handlers, hence the explicit flushes above; the status
    // is 0 even when the bound cut connections off.
    std::_Exit(0);
  }
};

DrainOnSignal::DrainOnSignal(http::Server& server, Logger& log, std::chrono::seconds bound,
                             std::function<void()> starting)
    : impl_(std::make_unique<Impl>(server, log, bound, std::move(starting))) {
  Impl& impl = *impl_;
  impl.signals.async_wait([&impl](const boost::system::error_code& ec, int signal) {
    if (!ec) impl.begin(signal);
  });
}

// Defined here, where Impl is complete, as unique_ptr needs to delete it.
DrainOnSignal::~DrainOnSignal() = default;

}  // namespace latchkey
