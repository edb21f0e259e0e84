#include "log/access_line.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>

#include "log/line.hpp"

namespace latchkey {
namespace {

constexpr std::string_view kMethods[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                         "OPTIONS", "CONNECT", "TRACE", "PATCH"};

bool allOf(std::string_view text, bool (*allowed)(char)) {
  for (char c : text)
    if (!allowed(c)) return false;
  return true;
}

bool isAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Route paths as the service registers them: letters, digits and / _ - . *
bool isRouteByte(char c) {
  return isAlnum(c) || c == '/' || c == '_' || c == '-' || c == '.' || c == '*';
}

// Numeric address text: IPv4, IPv6 and an IPv6 zone (an interface name).
bool isAddressByte(char c) {
  return isAlnum(c) || c == '.' || c == ':' || c == '%' || c == '_' || c == '-';
}

// Outcome names as the metrics label them.
bool isOutcomeByte(char c) {
  return (c >= 'a' && c <= 'z') || c == '_';
}

}  // namespace

std::string_view standardMethod(std::string_view method) {
  for (std::string_view known : kMethods)
    if (method == known) return known;
  return {};
}

namespace {

std::string_view knownMethod(std::string_view method) {
  const std::string_view known = standardMethod(method);
  return known.empty() ? std::string_view("other") : known;
}

std::string_view knownRoute(std::string_view route) {
  const bool fits = !route.empty() && route.size() <= kAccessRouteLimit && route[0] == '/';
  return fits && allOf(route, isRouteByte) ? route : std::string_view("unmatched");
}

// The longest line, every field at its longest: the names and punctuation,
// the time (kTimeLimit), the address (64), the port (5), the method (7), the
// route (kAccessRouteLimit), the outcome (32) and four numbers of up to 20
// digits each.
constexpr std::size_t kTimeLimit = 64;
constexpr std::size_t kLineLimit = 512;

// Each put writes at `p` and returns the end of what it wrote; the line is
// put together in a buffer of kLineLimit bytes, and appended in one copy.
template <std::size_t N>
char* put(char* p, const char (&literal)[N]) {
  std::memcpy(p, literal, N - 1);
  return p + N - 1;
}

char* put(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

char* putNumber(char* p, std::uint64_t value) {
  return std::to_chars(p, p + 20, value).ptr;
}

// The time as appendLogTime writes it, from text kept per thread for the
// current second: localtime_r for each line would cost more than all the
// rest of the line.
char* putTime(char* p, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  struct Second {
    std::int64_t at = INT64_MIN;
    std::string text;   // the whole second's time: no fraction
    std::size_t split;  // where the fraction goes: after the seconds
  };
  thread_local Second cached;
  const std::int64_t ns = duration_cast<nanoseconds>(when.time_since_epoch()).count();
  constexpr std::int64_t kBillion = 1'000'000'000;
  std::int64_t secs = ns / kBillion, frac = ns % kBillion;
  if (frac < 0) {
    frac += kBillion;
    --secs;
  }
  if (cached.at != secs) {
    cached.text.clear();
    appendLogTime(cached.text,
                  system_clock::time_point(duration_cast<system_clock::duration>(seconds(secs))));
    // Never longer than its room, though no year of an int is that long.
    cached.text.resize(std::min(cached.text.size(), kTimeLimit - kLogFractionLimit));
    const std::size_t t = cached.text.find('T');
    cached.split =
        t == std::string::npos ? cached.text.size() : std::min(t + 9, cached.text.size());
    cached.at = secs;
  }
  const std::string_view text = cached.text;
  p = put(p, text.substr(0, cached.split));
  p = putLogFraction(p, frac);
  return put(p, text.substr(cached.split));
}

}  // namespace

std::string formatAccessLine(const AccessEntry& entry) {
  std::string out;
  out.reserve(224);
  appendAccessLine(out, entry);
  return out;
}

void appendAccessLine(std::string& out, const AccessEntry& entry) {
  char line[kLineLimit];
  char* p = put(line, R"({"time":")");
  p = putTime(p, entry.when);
  const bool addressFits = !entry.peerAddress.empty() && entry.peerAddress.size() <= 64 &&
                           allOf(entry.peerAddress, isAddressByte);
  p = put(p, R"(","peer":")");
  p = put(p, addressFits ? entry.peerAddress : std::string_view("unknown"));
  p = put(p, R"(","port":)");
  p = putNumber(p, entry.peerPort);
  p = put(p, R"(,"method":")");
  p = put(p, knownMethod(entry.method));
  p = put(p, R"(","route":")");
  p = put(p, knownRoute(entry.route));
  p = put(p, R"(","status":)");
  p = putNumber(p, static_cast<std::uint64_t>(entry.status > 0 ? entry.status : 0));
  if (!entry.outcome.empty() && entry.outcome.size() <= 32 && allOf(entry.outcome, isOutcomeByte)) {
    p = put(p, R"(,"outcome":")");
    p = put(p, entry.outcome);
    p = put(p, R"(")");
  }
  p = put(p, R"(,"micros":)");
  p = putNumber(p, entry.micros);
  p = put(p, R"(,"bytes":)");
  p = putNumber(p, entry.bytesSent);
  p = put(p, "}\n");
  out.append(line, p);
}

}  // namespace latchkey
