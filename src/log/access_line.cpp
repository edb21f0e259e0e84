#include "log/access_line.hpp"

#include <charconv>
#include <climits>
#include <cstdint>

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

void appendNumber(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, r.ptr);
}

// The time as appendLogTime writes it, from text kept per thread for the
// current second: localtime_r for each line would cost more than all the
// rest of the line.
void appendTime(std::string& out, std::chrono::system_clock::time_point when) {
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
    const std::size_t t = cached.text.find('T');
    cached.split = t == std::string::npos ? cached.text.size() : t + 9;
    cached.at = secs;
  }
  out.append(cached.text, 0, cached.split);
  appendLogFraction(out, frac);
  out.append(cached.text, cached.split);
}

void appendField(std::string& out, std::string_view name, std::string_view text) {
  out.append(",\"");
  out.append(name);
  out.append("\":\"");
  out.append(text);
  out.push_back('"');
}

void appendNumberField(std::string& out, std::string_view name, std::uint64_t value) {
  out.append(",\"");
  out.append(name);
  out.append("\":");
  appendNumber(out, value);
}

}  // namespace

std::string formatAccessLine(const AccessEntry& entry) {
  std::string out;
  out.reserve(224);
  appendAccessLine(out, entry);
  return out;
}

void appendAccessLine(std::string& out, const AccessEntry& entry) {
  out.append(R"({"time":")");
  appendTime(out, entry.when);
  out.push_back('"');
  const bool addressFits = !entry.peerAddress.empty() && entry.peerAddress.size() <= 64 &&
                           allOf(entry.peerAddress, isAddressByte);
  appendField(out, "peer", addressFits ? entry.peerAddress : std::string_view("unknown"));
  appendNumberField(out, "port", entry.peerPort);
  appendField(out, "method", knownMethod(entry.method));
  appendField(out, "route", knownRoute(entry.route));
  appendNumberField(out, "status", static_cast<std::uint64_t>(entry.status > 0 ? entry.status : 0));
  if (!entry.outcome.empty() && entry.outcome.size() <= 32 && allOf(entry.outcome, isOutcomeByte))
    appendField(out, "outcome", entry.outcome);
  appendNumberField(out, "micros", entry.micros);
  appendNumberField(out, "bytes", entry.bytesSent);
  out.append("}\n");
}

}  // namespace latchkey
