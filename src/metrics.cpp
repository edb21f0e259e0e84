/*
 * Answers scrapes with the service's counters and the process's own figures as Prometheus text,
 * and answers liveness and readiness checks. The constructor ties a block of service counts to
 * each loop's counters; the loops' counts are summed only when a scrape asks. A scrape then walks
 * the family tables, where an entry gives the header lines and its writer function or member
 * pointer gives the samples. Serving goes on meanwhile, so the figures in one answer need not
 * belong to the same instant.
 */
#include "metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "log/logger.hpp"

namespace latchkey {

namespace {

// Writes one family at a time in the text exposition format.
class Exposition {
 public:
  // Must come ahead of the family's samples, once per family. The help text is copied unescaped,
  // so it must hold no backslash or line feed.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  // A sample; `labels` are name and value pairs.
  template <class Number>
  void sample(std::string_view name,
              std::initializer_list<std::pair<std::string_view, std::string_view>> labels,
              Number value) {
    // Labels are views, so texts made for one call, such as statusText's, need to last only until
    // sample() returns. Without labels the braces are left out: name x with value 5 gives x 5, and
    // with route "/a" it gives x{route="/a"} 5.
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
    // One pass, character by character, keeps an added backslash from being escaped again.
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
    // to_chars ignores the locale, so the decimal sign stays a point. Its result goes unchecked
    // because 32 bytes hold both the 20 digits of the largest 64-bit count and the 24 characters
    // of the longest shortest-form double.
    char buf[32];
    const auto written = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, static_cast<std::size_t>(written.ptr - buf));
  }

  std::string out_;
};

// The bound of a duration bucket in seconds, as Prometheus's clients write it ("1e-05", "0.25").
std::string boundText(std::uint64_t nanos) {
  char buf[32];
  // %g drops trailing zeros: 10,000 gives "1e-05" and 250,000,000 gives "0.25". It keeps six
  // significant digits, so bounds that differ only beyond those would share a label.
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(nanos) / 1e9);
  return buf;
}

std::string statusText(std::size_t slot) {
  return slot == http::kOtherStatus ? "other" : std::to_string(http::kCountedStatuses[slot]);
}

// What a scrape reads: the loops' counters, the served routes' paths, the keys.
struct Scrape {
  const http::Counters& counters;
  const std::vector<std::string>& paths;
  const std::vector<KeyInfo>& keys;

  // A route slot's label value: its path, or "unmatched".
  std::string_view route(std::size_t slot) const {
    return slot < paths.size() && slot != http::kNoRoute ? std::string_view(paths[slot])
                                                         : std::string_view("unmatched");
  }
  // The sum over the loops of the counter that `field` picks from a block.
  template <class Field>
  std::uint64_t sum(Field field) const {
    return counters.sum(field);
  }
};

using http::LoopCounters;

void writeRequests(Exposition& e, const Scrape& s, std::string_view name) {
  // Pairs of route and status that have not occurred are left out, which keeps the answer from
  // filling with zeros; a series thus appears with its first request.
  for (std::size_t r = 0; r < http::kRouteSlots; ++r)
    for (std::size_t st = 0; st < http::kStatusSlots; ++st)
      if (const auto n = s.sum([&](const LoopCounters& l) -> auto& { return l.requests[r][st]; }))
        e.sample(name, {{"route", s.route(r)}, {"code", statusText(st)}}, n);
}

void writeDurations(Exposition& e, const Scrape& s, std::string_view name) {
  const std::string bucket = std::string(name) + "_bucket";
  for (std::size_t r = 0; r < http::kRouteSlots; ++r) {
    // The slots count requests singly, but the format wants running totals. They are read once
    // into counts, so that the buckets, +Inf and _count agree even while the loops go on counting.
    // With two bounds and slots holding 3, 2 and 1, the samples are 3, 5 and, for +Inf, 6.
    std::uint64_t counts[http::kDurationBuckets];
    std::uint64_t total = 0;
    for (std::size_t b = 0; b < http::kDurationBuckets; ++b) {
      counts[b] = s.sum([&](const LoopCounters& l) -> auto& { return l.durations[r][b]; });
      total += counts[b];
    }
    if (total == 0) continue;
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < http::kDurationBounds.size(); ++b) {
      cumulative += counts[b];
      e.sample(bucket, {{"route", s.route(r)}, {"le", boundText(http::kDurationBounds[b])}},
               cumulative);
    }
    e.sample(bucket, {{"route", s.route(r)}, {"le", "+Inf"}}, total);
    const auto nanos = s.sum([&](const LoopCounters& l) -> auto& { return l.durationNanos[r]; });
    e.sample(std::string(name) + "_sum", {{"route", s.route(r)}}, static_cast<double>(nanos) / 1e9);
    e.sample(std::string(name) + "_count", {{"route", s.route(r)}}, total);
  }
}

void writeRefusals(Exposition& e, const Scrape& s, std::string_view name) {
  for (std::size_t st = 0; st < http::kStatusSlots; ++st)
    if (const auto n = s.sum([&](const LoopCounters& l) -> auto& { return l.refusals[st]; }))
      e.sample(name, {{"code", statusText(st)}}, n);
}

void writeAccepted(Exposition& e, const Scrape& s, std::string_view name) {
  e.sample(name, {}, s.sum([](const LoopCounters& l) -> auto& { return l.accepted; }));
}

void writeOpen(Exposition& e, const Scrape& s, std::string_view name) {
  // The sums are unsigned and taken one after the other, so closes can come out ahead. Without the
  // test below, 4 accepted and 5 closed would show as 18,446,744,073,709,551,615 open connections
  // instead of 0.
  const auto accepted = s.sum([](const LoopCounters& l) -> auto& { return l.accepted; });
  const auto closed = s.sum([](const LoopCounters& l) -> auto& { return l.closed; });
  // Read one loop after another, a close may be seen without its accept.
  e.sample(name, {}, accepted > closed ? accepted - closed : 0);
}

void writeAcceptErrors(Exposition& e, const Scrape& s, std::string_view name) {
  e.sample(name, {}, s.sum([](const LoopCounters& l) -> auto& { return l.acceptErrors; }));
}

void writeTokenChecks(Exposition& e, const Scrape& s, std::string_view name) {
  for (std::size_t c = 0; c < metrics::kCheckers; ++c)
    for (std::size_t o = 0; o < metrics::kTokenOutcomeCount; ++o) {
      // POST /token reads its token from the body: none there fails as "segments".
      if (c == static_cast<std::size_t>(metrics::Checker::refresh) && o == metrics::kMissingToken)
        continue;
      // Zeros are written here too, so a series exists before its first event and the step from 0
      // to 1 can be seen. The service pointer followed is the one the Metrics constructor sets for
      // each loop.
      e.sample(
          name,
          {{"checker", metrics::kCheckerLabels[c]}, {"outcome", metrics::kTokenOutcomes[o].label}},
          s.sum([&](const LoopCounters& l) -> auto& { return l.service->tokenChecks[c][o]; }));
    }
}

void writeLogins(Exposition& e, const Scrape& s, std::string_view name) {
  for (std::size_t o = 0; o < metrics::kLogins; ++o)
    e.sample(name, {{"outcome", metrics::kLoginLabels[o]}},
             s.sum([&](const LoopCounters& l) -> auto& { return l.service->logins[o]; }));
}

void writeBuild(Exposition& e, const Scrape&, std::string_view name) {
  e.sample(name, {{"version", LATCHKEY_VERSION}}, std::uint64_t{1});
}

void writeKeys(Exposition& e, const Scrape& s, std::string_view name) {
  for (const KeyInfo& key : s.keys)
    e.sample(name, {{"role", key.role}, {"fingerprint", key.fingerprint}}, std::uint64_t{1});
}

// A family of the exposition and the writer of its samples, in the order written.
struct Family {
  std::string_view name;
  std::string_view type;
  std::string_view help;
  // The writer is handed the name, so that the header lines and the samples cannot drift apart;
  // writeDurations appends _bucket, _sum and _count to it.
  void (*write)(Exposition&, const Scrape&, std::string_view name);
};

constexpr Family kFamilies[] = {
    {"latchkey_http_requests_total", "counter",
     "Requests answered by a route (route \"unmatched\": no route has the path), by status.",
     writeRequests},
    {"latchkey_http_request_duration_seconds", "histogram",
     "Time from a request's parsed head to its answer's writing, by route.", writeDurations},
    {"latchkey_http_refusals_total", "counter",
     "Requests the HTTP layer refused before any route saw them, by status.", writeRefusals},
    {"latchkey_connections_accepted_total", "counter", "Connections accepted.", writeAccepted},
    {"latchkey_connections_open", "gauge", "Connections open now.", writeOpen},
    {"latchkey_accept_errors_total", "counter",
     "Rounds of accepting that failed (out of descriptors, say).", writeAcceptErrors},
    {"latchkey_token_checks_total", "counter",
     "Tokens checked by the gate of the protected routes and by POST /token (checker "
     "\"refresh\"), by outcome: admitted, the check that refused it, or missing.",
     writeTokenChecks},
    {"latchkey_logins_total", "counter", "Logins by outcome.", writeLogins},
    {"latchkey_build_info", "gauge", "The build: its version, as --version prints it.", writeBuild},
    {"latchkey_key_info", "gauge",
     "The keys in use by role, each by the fingerprint that --check prints.", writeKeys},
};

// A family of the process's figures: one sample, without labels.
struct ProcessFamily {
  std::string_view name;
  std::string_view type;
  std::string_view help;
  double ProcessFigures::*figure;
};

constexpr ProcessFamily kProcessFamilies[] = {
    {"process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
     &ProcessFigures::cpuSeconds},
    {"process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
     &ProcessFigures::residentBytes},
    {"process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
     &ProcessFigures::virtualBytes},
    {"process_open_fds", "gauge", "Number of open file descriptors.", &ProcessFigures::openFds},
    {"process_max_fds", "gauge", "Maximum number of open file descriptors.",
     &ProcessFigures::maxFds},
    {"process_start_time_seconds", "gauge",
     "Start time of the process since unix epoch in seconds.", &ProcessFigures::startTimeSeconds},
};

}  // namespace

// Returns false, with nothing stored in figures, when the process's stat line cannot be read or is
// too short. A later source that cannot be read does not fail the call: its share counts as 0.
bool readProcessFigures(ProcessFigures& figures) {
  // /proc/self/stat: the fields after the command's closing parenthesis, the
  // state (field 3) first.
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name may itself hold spaces and parentheses, so the last one is sought: in "7 (a)
  // b) S 1" the fields start at S. An unreadable file leaves stat empty and so ends here as well.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string field; fields >> field;) f.push_back(field);
  // Fields 14, 15 (utime, stime), 22 (starttime), 23 (vsize), 24 (rss), counted from 1.
  if (f.size() < 22) return false;
  // f begins at field 3, so field 14 is f[11] and field 24, the last one needed, is f[21]; hence
  // the 22 entries required above.
  const auto at = [&](std::size_t field) { return std::strtod(f[field - 3].c_str(), nullptr); };
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  figures.cpuSeconds = (at(14) + at(15)) / ticks;
  figures.virtualBytes = at(23);
  // rss counts pages where vsize counts bytes: 1,000 pages of 4,096 bytes make 4,096,000.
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

// The handlers added below capture this, so the object must stay where it was built for as long as
// its router is served; serve() in main.cpp builds it in place.
Metrics::Metrics(std::size_t loops, const http::Router& served, std::vector<KeyInfo> keys)
    : counters_(loops),
      service_(std::make_unique<http::ServiceCounts[]>(loops)),
      served_(served),
      keys_(std::move(keys)) {
  // The token and login writers follow this pointer without a null test, so it has to be set for
  // each loop before a scrape is answered.
  for (std::size_t i = 0; i < loops; ++i) counters_.loop(i).service = &service_[i];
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
    // Unlike /livez, which looks at no state, this follows ready_: serve() sets it once both
    // listeners are bound, and the drain callback clears it, so that a balancer can turn new
    // traffic away while the process is still live.
    router_.add(method, "/readyz",
                [this](http::RequestContext& ctx) -> http::net::awaitable<http::Outcome> {
                  if (ready_.load(std::memory_order_relaxed)) co_return ctx.text(200, "ready");
                  co_return ctx.text(503, "draining");
                });
  }
}

std::string Metrics::exposition() const {
  // The figures are read afresh for each scrape. When that fails, the null pointer leaves the
  // process families out, so the unset fields are never shown.
  ProcessFigures process;
  return exposition(readProcessFigures(process) ? &process : nullptr);
}

std::string Metrics::exposition(const ProcessFigures* process) const {
  const Scrape scrape{counters_, served_.paths(), keys_};
  Exposition e;
  for (const Family& family : kFamilies) {
    e.family(family.name, family.type, family.help);
    family.write(e, scrape, family.name);
  }
  // Only with the access log on, so that the exposition is as before without it.
  if (const Logger* access = http::accessLog) {
    constexpr std::string_view kDropped = "latchkey_access_log_dropped_lines_total";
    e.family(kDropped, "counter", "Access log lines dropped because the log's reader fell behind.");
    // dropped() is an atomic load, so a scrape does not contend for the access log's lock.
    e.sample(kDropped, {}, access->dropped());
  }
  if (process)
    for (const ProcessFamily& family : kProcessFamilies) {
      e.family(family.name, family.type, family.help);
      e.sample(family.name, {}, process->*family.figure);
    }
  return e.take();
}

}  // namespace latchkey
