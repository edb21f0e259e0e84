/*
 * Builds the texts a terminal user sees and writes some of them out. The painted text and the
 * banner are only returned as strings, so the caller decides where they go. The version and usage
 * are written to standard output, and a refused command line is reported on standard error. The
 * functions that answer a command line return the exit status itself: 0 or 1 after printing, 2
 * after a refusal.
 */
#include "console.hpp"

#include <cstdio>
#include <iostream>

namespace latchkey {

// With colour on, the text is wrapped in an escape sequence and a reset: code "31" and text "v"
// give ESC[31m, v, ESC[0m. The reset keeps the colour from running into whatever is printed next.
// The code goes in unchecked; with colour off no escape byte is added.
std::string paint(bool colour, std::string_view code, std::string_view text) {
  if (!colour) return std::string(text);
  return "\x1b[" + std::string(code) + "m" + std::string(text) + "\x1b[0m";
}

std::string banner(bool colour) {
  std::string b;
  b += "\n";
  b += " _       _       _     _\n";
  b += "| | __ _| |_ ___| |__ | | _____ _   _\n";
  b += "| |/ _` | __/ __| '_ \\| |/ / _ \\ | | |\n";
  // The version ends the last row of the drawing, so its length shifts nothing else.
  // LATCHKEY_VERSION must be a string literal, since the compiler joins it to "v".
  b += "|_|\\__,_|\\__\\___|_| |_|_|\\_\\___/\\_, | " + paint(colour, "31", "v" LATCHKEY_VERSION) +
       "\n";
  b += "Small, fast HS256 token issuer and gate\n";
  b += paint(colour, "34", "https://example.org/latchkey") + "\n";
  b += "____________________________________O/_______\n";
  b += "                                    O\\\n";
  return b;
}

namespace {

constexpr const char* kUsage =
    "Usage: latchkey [--help | --version | --check | --probe]\n"
    "Log in the built-in user \"jon\" and issue and check HS256 JSON Web Tokens\n"
    "over HTTP on TCP port 1323 of all local addresses (or LISTEN_ADDRESS).\n"
    "\n"
    "Settings come from the environment, each either as the value itself or as the\n"
    "name of a file that holds it (one trailing line feed is dropped):\n"
    "  SIGNING_KEY, SIGNING_KEY_FILE        HMAC key of every token issued or accepted\n"
    "                                       (at least 32 random bytes)\n"
    "  LOGIN_PASSWORD, LOGIN_PASSWORD_FILE  password of the user jon\n"
    "  ACCEPTED_SIGNING_KEY, ACCEPTED_SIGNING_KEY_FILE\n"
    "                                       optional: one more HMAC key whose tokens\n"
    "                                       are accepted, never issued (key rotation)\n"
    "Optional:\n"
    "  LISTEN_ADDRESS    host:port to serve on instead (IPv6 in brackets), such\n"
    "                    as 127.0.0.1:1323 or [::1]:1323\n"
    "  METRICS_ADDRESS   host:port that serves GET /metrics for Prometheus and\n"
    "                    GET /livez and /readyz, such as 127.0.0.1:9323; unset:\n"
    "                    none of them\n"
    "  DRAIN_SECONDS     1 to 3600: SIGTERM and SIGINT stop taking connections,\n"
    "                    finish the requests begun and exit 0 once none is left\n"
    "                    or after this many seconds; unset: they end it at once\n"
    "\n"
    "Options:\n"
    "  --help     display this help and exit\n"
    "  --version  output version information and exit\n"
    "  --check    read the settings as start-up does and exit: 0 and the signing\n"
    "             key's fingerprint (equal on instances that share a key), and the\n"
    "             accepted key's where it is set, or 2\n"
    "  --probe    ask GET / of the service on this host's loopback port 1323 (or\n"
    "             LISTEN_ADDRESS) and exit 0 on its greeting, else 1 (a health\n"
    "             check)\n"
    "\n"
    "Exit status: 0 on success, 1 when serving or the probe fails, 2 for bad\n"
    "settings or arguments.\n";

}  // namespace

bool printAll(std::string_view text) {
  // fwrite may only fill stdio's buffer, so a full disk can first show in fflush; both results
  // count. An empty text succeeds if the flush does.
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
         std::fflush(stdout) == 0;
}

int printVersion() {
  return printAll("latchkey " LATCHKEY_VERSION "\n") ? 0 : 1;
}

int printUsage() {
  return printAll(kUsage) ? 0 : 1;
}

// No word is repeated: a mistyped option such as --key=... or a stray word
// may be a secret pasted in the wrong place. A known option is safe to name.
int refuseArguments(std::string_view first, bool known, int further) {
  // Only a known option is echoed: --help followed by two words reports "--help takes no further
  // argument (2 given".
  if (!known)
    std::cerr << "latchkey: unknown option or argument (argument 1; not repeated here); settings "
                 "are read from the environment\n";
  else
    std::cerr << "latchkey: " << first << " takes no further argument (" << further
              << " given; not repeated here)\n";
  std::cerr << "Try 'latchkey --help' for more information.\n";
  return 2;
}

}  // namespace latchkey
