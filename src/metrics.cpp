#include "metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace latchkey {

namespace metrics {

static_assert(static_cast<std::size_t>(TokenFailure::NotYetValid) + 2 == kMissingToken,
              "each TokenFailure has its outcome slot");

std::string_view tokenOutcomeName(std::size_t outcome) {
  if (outcome == 0) return "admitted";
  if (outcome == kMissingToken) return "missing";
  switch (static_cast<TokenFailure>(outcome - 1)) {
    case TokenFailure::Segments:
      return "segments";
    case TokenFailure::HeaderEncoding:
      return "header_encoding";
    case TokenFailure::HeaderJson:
      return "header_json";
    case TokenFailure::Algorithm:
      return "algorithm";
    case TokenFailure::KeyRefused:
      return "key_refused";
    case TokenFailure::Signature:
      return "signature";
    case TokenFailure::ClaimsEncoding:
      return "claims_encoding";
    case TokenFailure::ClaimsJson:
      return "claims_json";
    case TokenFailure::Expired:
      return "expired";
    case TokenFailure::IssuedInFuture:
      return "issued_in_future";
    case TokenFailure::NotYetValid:
      return "not_yet_valid";
  }
  return "unknown";
}

std::string_view loginName(Login login) {
  switch (login) {
    case Login::issued:
      return "issued";
    case Login::unknownUser:
      return "unknown_user";
    case Login::wrongPassword:
      return "wrong_password";
    case Login::failed:
      return "failed";
  }
  return "unknown";
}

}  // namespace metrics

namespace {

// Writes one family at a time in the text exposition format.
class Exposition {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  // A sample; `labels` are name and value pairs.
  template <class Number>
  void sample(std::string_view name,
              std::initializer_list<std::pair<std::string_view, std::string_view>> labels,
              Number value) {
    out_.append(name);
    if (labels.size() > 0) {
      out_.push_back('{');
      bool first = true;
      for (const auto& [label, text] : labels) {
        if (!first) out_.push_back(',');
        first = false;
        out_.append(label).append("=\"");
        appendEscaped(text);
        out_.push_back('"');
      }
      out_.push_back('}');
    }
    out_.push_back(' ');
    appendNumber(value);
    out_.push_back('\n');
  }
  std::string take() { return std::move(out_); }

 private:
  // Label values escape backslash, double quote and line feed.
  void appendEscaped(std::string_view text) {
    for (char c : text) {
      if (c == '\\')
        out_.append("\\\\");
      else if (c == '"')
        out_.append("\\\"");
      else if (c == '\n')
        out_.append("\\n");
      else
        out_.push_back(c);
    }
  }
  template <class Number>
  void appendNumber(Number value) {
    char buf[32];
    const auto written = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, static_cast<std::size_t>(written.ptr - buf));
  }

  std::string out_;
};

// The bound of a duration bucket in seconds, as Prometheus's clients write it ("1e-05", "0.25").
std::string boundText(std::uint64_t nanos) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(nanos) / 1e9);
  return buf;
}

std::string statusText(std::size_t slot) {
  return slot == http::kOtherStatus ? "other" : std::to_string(http::kCountedStatuses[slot]);
}

}  // namespace

bool readProcessFigures(ProcessFigures& figures) {
  // /proc/self/stat: the fields after the command's closing parenthesis, the
  // state (field 3) first.
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string field; fields >> field;) f.push_back(field);
  // Fields 14, 15 (utime, stime), 22 (starttime), 23 (vsize), 24 (rss), counted from 1.
  if (f.size() < 22) return false;
  const auto at = [&](std::size_t field) { return std::strtod(f[field - 3].c_str(), nullptr); };
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  figures.cpuSeconds = (at(14) + at(15)) / ticks;
  figures.virtualBytes = at(23);
  figures.residentBytes = at(24) * page;
  // The start time counts ticks since boot: /proc/stat's btime gives the boot.
  std::ifstream boot("/proc/stat");
  double bootTime = 0;
  for (std::string line; std::getline(boot, line);)
    if (line.starts_with("btime ")) bootTime = std::strtod(line.c_str() + 6, nullptr);
  figures.startTimeSeconds = bootTime + at(22) / ticks;
  double open = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++open;
    ::closedir(dir);
    --open;  // the directory's own descriptor
  }
  figures.openFds = open;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  figures.maxFds = static_cast<double>(limit.rlim_cur);
  return true;
}

Metrics::Metrics(std::size_t loops, const http::Router& served, std::vector<KeyInfo> keys)
    : counters_(loops), served_(served), keys_(std::move(keys)) {
  router_.add("GET", "/metrics",
              [this](http::RequestContext& ctx) -> http::net::awaitable<http::Outcome> {
                ctx.setContentType(kExpositionType);
                co_return ctx.text(200, exposition());
              });
  // A load balancer's or an orchestrator's checks, answered HEAD as well.
  for (const char* method : {"GET", "HEAD"}) {
    router_.add(method, "/livez",
                [](http::RequestContext& ctx) -> http::net::awaitable<http::Outcome> {
                  co_return ctx.text(200, "live");
                });
    router_.add(method, "/readyz",
                [this](http::RequestContext& ctx) -> http::net::awaitable<http::Outcome> {
                  if (ready_.load(std::memory_order_relaxed)) co_return ctx.text(200, "ready");
                  co_return ctx.text(503, "draining");
                });
  }
}

std::string Metrics::exposition() const {
  ProcessFigures process;
  return exposition(readProcessFigures(process) ? &process : nullptr);
}

std::string Metrics::exposition(const ProcessFigures* process) const {
  using http::LoopCounters;
  const http::Counters& c = counters_;
  Exposition e;
  const std::vector<std::string>& paths = served_.paths();
  const auto routeName = [&](std::size_t slot) -> std::string_view {
    return slot < paths.size() && slot != http::kNoRoute ? std::string_view(paths[slot])
                                                         : std::string_view("unmatched");
  };

  e.family("latchkey_http_requests_total", "counter",
           "Requests answered by a route (route \"unmatched\": no route has the path), by status.");
  for (std::size_t r = 0; r < http::kRouteSlots; ++r)
    for (std::size_t s = 0; s < http::kStatusSlots; ++s)
      if (const auto n = c.sum([&](const LoopCounters& l) -> auto& { return l.requests[r][s]; }))
        e.sample("latchkey_http_requests_total", {{"route", routeName(r)}, {"code", statusText(s)}},
                 n);

  e.family("latchkey_http_request_duration_seconds", "histogram",
           "Time from a request's parsed head to its answer's writing, by route.");
  for (std::size_t r = 0; r < http::kRouteSlots; ++r) {
    std::uint64_t counts[http::kDurationBuckets];
    std::uint64_t total = 0;
    for (std::size_t b = 0; b < http::kDurationBuckets; ++b) {
      counts[b] = c.sum([&](const LoopCounters& l) -> auto& { return l.durations[r][b]; });
      total += counts[b];
    }
    if (total == 0) continue;
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < http::kDurationBounds.size(); ++b) {
      cumulative += counts[b];
      e.sample("latchkey_http_request_duration_seconds_bucket",
               {{"route", routeName(r)}, {"le", boundText(http::kDurationBounds[b])}}, cumulative);
    }
    e.sample("latchkey_http_request_duration_seconds_bucket",
             {{"route", routeName(r)}, {"le", "+Inf"}}, total);
    const auto nanos = c.sum([&](const LoopCounters& l) -> auto& { return l.durationNanos[r]; });
    e.sample("latchkey_http_request_duration_seconds_sum", {{"route", routeName(r)}},
             static_cast<double>(nanos) / 1e9);
    e.sample("latchkey_http_request_duration_seconds_count", {{"route", routeName(r)}}, total);
  }

  e.family("latchkey_http_refusals_total", "counter",
           "Requests the HTTP layer refused before any route saw them, by status.");
  for (std::size_t s = 0; s < http::kStatusSlots; ++s)
    if (const auto n = c.sum([&](const LoopCounters& l) -> auto& { return l.refusals[s]; }))
      e.sample("latchkey_http_refusals_total", {{"code", statusText(s)}}, n);

  const auto accepted = c.sum([](const LoopCounters& l) -> auto& { return l.accepted; });
  const auto closed = c.sum([](const LoopCounters& l) -> auto& { return l.closed; });
  e.family("latchkey_connections_accepted_total", "counter", "Connections accepted.");
  e.sample("latchkey_connections_accepted_total", {}, accepted);
  e.family("latchkey_connections_open", "gauge", "Connections open now.");
  // Read one loop after another, a close may be seen without its accept.
  e.sample("latchkey_connections_open", {}, accepted > closed ? accepted - closed : 0);
  e.family("latchkey_accept_errors_total", "counter",
           "Rounds of accepting that failed (out of descriptors, say).");
  e.sample("latchkey_accept_errors_total", {},
           c.sum([](const LoopCounters& l) -> auto& { return l.acceptErrors; }));

  e.family("latchkey_token_checks_total", "counter",
           "Tokens checked by the gate of the protected routes and by POST /token (checker "
           "\"refresh\"), by outcome: admitted, the check that refused it, or missing.");
  for (const auto checker : {metrics::Checker::gate, metrics::Checker::refresh})
    for (std::size_t o = 0; o < metrics::kTokenOutcomes; ++o) {
      // POST /token reads its token from the body: none there fails as "segments".
      if (checker == metrics::Checker::refresh && o == metrics::kMissingToken) continue;
      const std::size_t slot =
          metrics::kTokenSlot + static_cast<std::size_t>(checker) * metrics::kTokenOutcomes + o;
      e.sample("latchkey_token_checks_total",
               {{"checker", checker == metrics::Checker::gate ? "gate" : "refresh"},
                {"outcome", metrics::tokenOutcomeName(o)}},
               c.sum([&](const LoopCounters& l) -> auto& { return l.events[slot]; }));
    }

  e.family("latchkey_logins_total", "counter", "Logins by outcome.");
  for (const auto login : {metrics::Login::issued, metrics::Login::unknownUser,
                           metrics::Login::wrongPassword, metrics::Login::failed}) {
    const std::size_t slot = metrics::kLoginSlot + static_cast<std::size_t>(login);
    e.sample("latchkey_logins_total", {{"outcome", metrics::loginName(login)}},
             c.sum([&](const LoopCounters& l) -> auto& { return l.events[slot]; }));
  }

  e.family("latchkey_build_info", "gauge", "The build: its version, as --version prints it.");
  e.sample("latchkey_build_info", {{"version", LATCHKEY_VERSION}}, std::uint64_t{1});
  e.family("latchkey_key_info", "gauge",
           "The keys in use by role, each by the fingerprint that --check prints.");
  for (const KeyInfo& key : keys_)
    e.sample("latchkey_key_info", {{"role", key.role}, {"fingerprint", key.fingerprint}},
             std::uint64_t{1});

  if (process) {
    e.family("process_cpu_seconds_total", "counter",
             "Total user and system CPU time spent in seconds.");
    e.sample("process_cpu_seconds_total", {}, process->cpuSeconds);
    e.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    e.sample("process_resident_memory_bytes", {}, process->residentBytes);
    e.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    e.sample("process_virtual_memory_bytes", {}, process->virtualBytes);
    e.family("process_open_fds", "gauge", "Number of open file descriptors.");
    e.sample("process_open_fds", {}, process->openFds);
    e.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    e.sample("process_max_fds", {}, process->maxFds);
    e.family("process_start_time_seconds", "gauge",
             "Start time of the process since unix epoch in seconds.");
    e.sample("process_start_time_seconds", {}, process->startTimeSeconds);
  }
  return e.take();
}

}  // namespace latchkey
