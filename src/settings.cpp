#include "settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string_view>
#include <utility>
#include <variant>

#include "console.hpp"
#include "descriptor.hpp"
#include "fingerprint.hpp"

namespace latchkey {
namespace {

// Shorter HMAC keys than the hash's own size weaken every token.
constexpr std::size_t kRecommendedKeyBytes = 32;
// A setting's file holds a key or a password: anything longer is a wrong file.
constexpr std::size_t kSettingFileLimit = 64 * 1024;
// The longest drain that DRAIN_SECONDS may ask for.
constexpr int kMaxDrainSeconds = 3600;
// The longest token lifetime that ACCESS_TOKEN_SECONDS and
// REFRESH_TOKEN_SECONDS may ask for: a year.
constexpr int kMaxLifetimeSeconds = 365 * 24 * 60 * 60;
// The most leeway that CLOCK_SKEW_SECONDS may give the time claims.
constexpr int kMaxClockSkewSeconds = 300;

// Whether a setting may be left out. An optional one whose variables are
// empty counts as unset (as an env file's NAME= leaves it); but a file it
// names must still hold a value.
enum class Presence { Required, Optional };

// What a setting's text is, and so how it is given and checked.
enum class Form {
  Key,       // NAME or NAME_FILE: raw bytes, at least kRecommendedKeyBytes advised
  Secret,    // NAME or NAME_FILE: text
  Address,   // NAME: host:port, as the listener parses it
  Seconds,   // NAME: a whole number from 1 to kMaxDrainSeconds
  Lifetime,  // NAME: a whole number from 1 to kMaxLifetimeSeconds
  Skew,      // NAME: a whole number from 0 to kMaxClockSkewSeconds
  Choice,    // NAME: one of the words in the setting's `choices`
};

// Where a setting's value goes once it is read and checked.
using Store = void (*)(Settings&, std::string value);

struct Setting {
  const char* name;
  Form form;
  Presence presence;
  Store store;
  // Checks the value, once stored, against the settings read before it;
  // false after reporting a fault.
  bool (*checkWithEarlier)(const Settings&) = nullptr;
  // Form::Choice: the words the setting takes, separated by blanks.
  std::string_view choices = {};
};

std::optional<int> parseSeconds(std::string_view text, int max = kMaxDrainSeconds, int min = 1);
bool metricsHaveAPortOfTheirOwn(const Settings& settings);

// Every setting, in the order they are read and their faults reported. An
// optional setting left unset keeps the value Settings starts with.
constexpr Setting kSettings[] = {
    {"SIGNING_KEY", Form::Key, Presence::Required,
     [](Settings& s, std::string v) { s.service.signingKey = std::move(v); }},
    {"LOGIN_PASSWORD", Form::Secret, Presence::Required,
     [](Settings& s, std::string v) { s.service.loginPassword = std::move(v); }},
    {"ACCEPTED_SIGNING_KEY", Form::Key, Presence::Optional,
     [](Settings& s, std::string v) { s.service.acceptedSigningKey = std::move(v); }},
    {"LISTEN_ADDRESS", Form::Address, Presence::Optional,
     [](Settings& s, std::string v) { s.listen = std::move(v); }},
    {"METRICS_ADDRESS", Form::Address, Presence::Optional,
     [](Settings& s, std::string v) { s.metrics = std::move(v); }, metricsHaveAPortOfTheirOwn},
    {"DRAIN_SECONDS", Form::Seconds, Presence::Optional,
     [](Settings& s, std::string v) { s.drainSeconds = parseSeconds(v).value_or(0); }},
    {"ACCESS_TOKEN_SECONDS", Form::Lifetime, Presence::Optional,
     [](Settings& s, std::string v) {
       s.service.lifetimes.access = parseSeconds(v, kMaxLifetimeSeconds).value_or(0);
     }},
    {"REFRESH_TOKEN_SECONDS", Form::Lifetime, Presence::Optional,
     [](Settings& s, std::string v) {
       s.service.lifetimes.refresh = parseSeconds(v, kMaxLifetimeSeconds).value_or(0);
     }},
    {"CLOCK_SKEW_SECONDS", Form::Skew, Presence::Optional,
     [](Settings& s, std::string v) {
       s.service.clockSkewSeconds = parseSeconds(v, kMaxClockSkewSeconds, 0).value_or(0);
     }},
    {"TOKEN_SUBJECT", Form::Choice, Presence::Optional,
     [](Settings& s, std::string) { s.service.subject = Subject::String; }, nullptr, "string"},
    {"TOKEN_KEY_ID", Form::Choice, Presence::Optional,
     [](Settings& s, std::string) { s.service.keyIdFingerprint = true; }, nullptr, "fingerprint"},
    {"ACCESS_LOG", Form::Choice, Presence::Optional,
     [](Settings& s, std::string v) {
       s.accessLogFd = v == "stderr" ? STDERR_FILENO : STDOUT_FILENO;
     },
     nullptr, "stdout stderr"},
};

// Reads the file at `path` into `value`. Returns the reason when it cannot:
// only regular files are read (a FIFO or a device could block start-up for
// ever, and a directory is what a container runtime makes for a missing
// secret), and at most kSettingFileLimit bytes.
std::optional<std::string> readSettingFile(const char* path, std::string& value) {
  // O_NONBLOCK: opening a FIFO that has no writer would otherwise wait for one.
  Descriptor file(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.fd < 0) return std::string(std::strerror(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::string(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return std::string("it is a directory, not a file");
  if (!S_ISREG(st.st_mode)) return std::string("it is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kSettingFileLimit)
    return "it is longer than " + std::to_string(kSettingFileLimit / 1024) + " KiB";
  // A regular file: reads may block as usual (on a network file system too).
  ::fcntl(file.fd, F_SETFL, 0);
  // The size may change while the file is read: the read itself is bounded too.
  value.resize(kSettingFileLimit + 1);
  std::size_t got = 0;
  while (got < value.size()) {
    ssize_t n = ::read(file.fd, value.data() + got, value.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string(std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  value.resize(got);
  if (got > kSettingFileLimit)
    return "it is longer than " + std::to_string(kSettingFileLimit / 1024) + " KiB";
  return std::nullopt;
}

// Reads one setting from NAME or from the file named by NAME_FILE. Returns
// nothing after writing the reason to standard error; neither the value nor
// the file's name appears (a value pasted into NAME_FILE by mistake would).
// An optional setting that is not set at all reads as empty.
std::optional<std::string> readSecret(const std::string& name, Presence presence) {
  const char* direct = std::getenv(name.c_str());
  const std::string fileVar = name + "_FILE";
  const char* file = std::getenv(fileVar.c_str());
  // An empty NAME_FILE= (say, left in an env file beside NAME=...) names no
  // file: it counts as unset.
  if (file && *file == '\0') file = nullptr;
  // So does an optional setting's empty value.
  if (direct && *direct == '\0' && presence == Presence::Optional) direct = nullptr;
  if (direct && file) {
    std::cerr << "latchkey: set either " << name << " or " << fileVar << ", not both\n";
    return std::nullopt;
  }
  std::string value;
  if (!direct && !file && presence == Presence::Optional) return value;
  if (file) {
    if (std::optional<std::string> reason = readSettingFile(file, value)) {
      std::cerr << "latchkey: cannot read the file that " << fileVar << " names: " << *reason
                << "\n";
      return std::nullopt;
    }
    if (!value.empty() && value.back() == '\n') value.pop_back();
  } else if (direct) {
    value = direct;
  }
  if (value.empty()) {
    if (presence == Presence::Optional)
      std::cerr << "latchkey: the setting " << name << " is empty (unset it, or set " << name
                << " or " << fileVar << " to a key)\n";
    else
      std::cerr << "latchkey: the setting " << name << " is missing or empty (set " << name
                << " or " << fileVar << ")\n";
    return std::nullopt;
  }
  return value;
}

void warnIfShort(const std::string& name, const std::string& key) {
  if (key.size() < kRecommendedKeyBytes)
    std::cerr << "latchkey: warning: " << name << " is shorter than " << kRecommendedKeyBytes
              << " bytes; use a longer random key\n";
}

// An environment variable's value; empty when it is unset.
std::string_view envView(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

std::optional<int> parseSeconds(std::string_view text, int max, int min) {
  int seconds = -1;
  const bool digits =
      !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == text.npos;
  if (digits) std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (seconds < min || seconds > max) return std::nullopt;
  return seconds;
}

// One address setting, checked before anything is bound by the parser that
// listening uses: nothing when it is unset or empty (as an env file's NAME=
// leaves it); a malformed value is reported (the value not repeated) and
// clears `ok`.
std::optional<http::ListenAddress> readAddress(const char* name, bool& ok) {
  const std::string_view text = envView(name);
  if (text.empty()) return std::nullopt;
  auto parsed = http::parseListenAddress(text);
  if (const std::string* reason = std::get_if<std::string>(&parsed)) {
    std::cerr << "latchkey: the setting " << name << " is not a listen address (" << *reason
              << "; the value is not repeated here): give host:port with an IP address, "
                 "IPv6 in brackets, as in 127.0.0.1:1323 or [::1]:1323\n";
    ok = false;
    return std::nullopt;
  }
  return std::get<http::ListenAddress>(parsed);
}

// DRAIN_SECONDS and its like, from `min` to `max`: nothing after reporting a
// malformed value.
std::optional<std::string> readSeconds(const char* name, int max, int min = 1) {
  const std::string_view text = envView(name);
  if (!text.empty() && !parseSeconds(text, max, min)) {
    std::cerr << "latchkey: the setting " << name << " is not a whole number of seconds from "
              << min << " to " << max << " (the value is not repeated here)\n";
    return std::nullopt;
  }
  return std::string(text);
}

// Whether `word` is one of the blank-separated `choices`.
bool isOneOf(std::string_view word, std::string_view choices) {
  while (!choices.empty()) {
    const std::size_t end = std::min(choices.find(' '), choices.size());
    if (choices.substr(0, end) == word) return true;
    choices.remove_prefix(std::min(end + 1, choices.size()));
  }
  return false;
}

// A setting that takes one of a few words: nothing after reporting another.
std::optional<std::string> readChoice(const Setting& setting) {
  const std::string_view text = envView(setting.name);
  if (!text.empty() && !isOneOf(text, setting.choices)) {
    std::cerr << "latchkey: the setting " << setting.name << " is not one of: " << setting.choices
              << " (the value is not repeated here)\n";
    return std::nullopt;
  }
  return std::string(text);
}

// Reads and checks one setting's text: nothing after reporting a fault; an
// optional setting that is not set reads as empty.
std::optional<std::string> readText(const Setting& setting) {
  bool ok = true;
  switch (setting.form) {
    case Form::Key:
    case Form::Secret:
      return readSecret(setting.name, setting.presence);
    case Form::Address:
      readAddress(setting.name, ok);
      if (!ok) return std::nullopt;
      return std::string(envView(setting.name));
    case Form::Seconds:
      return readSeconds(setting.name, kMaxDrainSeconds);
    case Form::Lifetime:
      return readSeconds(setting.name, kMaxLifetimeSeconds);
    case Form::Skew:
      return readSeconds(setting.name, kMaxClockSkewSeconds, 0);
    case Form::Choice:
      return readChoice(setting);
  }
  return std::nullopt;
}

// The checks that take more than one setting, once each has been read.
bool checkTogether(const Settings& settings) {
  const ServiceSettings& service = settings.service;
  // A second copy of the signing key would only cost every forged token a
  // second MAC; most likely the new key was pasted into both settings.
  if (service.acceptedSigningKey == service.signingKey) {
    std::cerr << "latchkey: ACCEPTED_SIGNING_KEY holds the same key as SIGNING_KEY; set it to "
                 "the other key of the rotation, or unset it\n";
    return false;
  }
  return true;
}

// Two listeners on one port of one address: the second bind could never work.
bool metricsHaveAPortOfTheirOwn(const Settings& settings) {
  const auto listen = http::parseListenAddress(settings.listen);
  const auto metrics = http::parseListenAddress(settings.metrics);
  const auto* service = std::get_if<http::ListenAddress>(&listen);
  const auto* own = std::get_if<http::ListenAddress>(&metrics);
  if (!service || !own || !http::sharePort(*service, *own)) return true;
  std::cerr << "latchkey: the setting METRICS_ADDRESS names the port the service listens on "
               "(LISTEN_ADDRESS, or port 1323 of every address where it is unset): give "
               "the metrics a port of their own\n";
  return false;
}

// An access token that outlived its refresh token would let a client keep
// using it after it could no longer renew it: most likely the two settings
// were swapped.
bool lifetimesInOrder(const Settings& settings) {
  const TokenLifetimes& lifetimes = settings.service.lifetimes;
  if (lifetimes.access <= lifetimes.refresh) return true;
  std::cerr << "latchkey: the setting ACCESS_TOKEN_SECONDS is longer than REFRESH_TOKEN_SECONDS "
               "(or its default of "
            << kRefreshTokenLifetime
            << " where it is unset): an access token may not outlive the refresh token that "
               "renews it\n";
  return false;
}

bool isSecret(const Setting& setting) {
  return setting.form == Form::Key || setting.form == Form::Secret;
}

// Reads the settings of the table for which `which` holds into `settings`;
// false when any was reported.
bool readEach(Settings& settings, bool (*which)(const Setting&)) {
  bool ok = true;
  for (const Setting& setting : kSettings) {
    if (!which(setting)) continue;
    std::optional<std::string> text = readText(setting);
    if (!text) {
      ok = false;
    } else if (!text->empty()) {
      setting.store(settings, std::move(*text));
      if (setting.checkWithEarlier && !setting.checkWithEarlier(settings)) ok = false;
    }
  }
  return ok;
}

// The settings of choice --check names when they differ from their defaults, as
// "; NAME value" each; empty when none does.
std::string nonDefaultChoices(const Settings& settings) {
  std::string text;
  const TokenLifetimes& lifetimes = settings.service.lifetimes;
  if (lifetimes.access != kAccessTokenLifetime)
    text += "; ACCESS_TOKEN_SECONDS " + std::to_string(lifetimes.access);
  if (lifetimes.refresh != kRefreshTokenLifetime)
    text += "; REFRESH_TOKEN_SECONDS " + std::to_string(lifetimes.refresh);
  if (settings.service.clockSkewSeconds != 0)
    text += "; CLOCK_SKEW_SECONDS " + std::to_string(settings.service.clockSkewSeconds);
  if (settings.service.subject == Subject::String) text += "; TOKEN_SUBJECT string";
  if (settings.service.keyIdFingerprint) text += "; TOKEN_KEY_ID fingerprint";
  if (settings.accessLogFd == STDOUT_FILENO) text += "; ACCESS_LOG stdout";
  if (settings.accessLogFd == STDERR_FILENO) text += "; ACCESS_LOG stderr";
  return text;
}

}  // namespace

// The secrets first, checked together and warned about, then the rest.
std::optional<Settings> readSettings() {
  Settings settings;
  bool ok = readEach(settings, isSecret);
  if (ok) {
    ok = checkTogether(settings);
    if (ok) {
      warnIfShort("SIGNING_KEY", settings.service.signingKey);
      if (!settings.service.acceptedSigningKey.empty())
        warnIfShort("ACCEPTED_SIGNING_KEY", settings.service.acceptedSigningKey);
    }
  }
  if (!readEach(settings, [](const Setting& setting) { return !isSecret(setting); })) ok = false;
  if (ok && !lifetimesInOrder(settings)) ok = false;
  if (!ok) return std::nullopt;
  return settings;
}

bool readListenAddress(std::optional<http::ListenAddress>& address) {
  bool ok = true;
  address = readAddress("LISTEN_ADDRESS", ok);
  return ok;
}

int check() {
  std::optional<Settings> settings = readSettings();
  if (!settings) return 2;
  const ServiceSettings& service = settings->service;
  const bool accepting = !service.acceptedSigningKey.empty();
  const std::string fingerprint = keyFingerprint(service.signingKey);
  const std::string accepted =
      accepting ? keyFingerprint(service.acceptedSigningKey) : std::string();
  if (fingerprint.empty() || (accepting && accepted.empty())) {
    std::cerr << "latchkey: cannot compute the signing key's fingerprint\n";
    return 1;
  }
  std::string line = "settings ok; signing key fingerprint " + fingerprint;
  if (accepting) line += "; accepted signing key fingerprint " + accepted;
  line += nonDefaultChoices(*settings);
  return printAll(line + "\n") ? 0 : 1;
}

}  // namespace latchkey
