// latchkey: logs in the built-in user and issues and checks HS256 tokens.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "http/log.hpp"
#include "http/server.hpp"
#include "service.hpp"

namespace {

constexpr const char* kListenAddress = ":1323";
// Shorter HMAC keys than the hash's own size weaken every token.
constexpr std::size_t kRecommendedKeyBytes = 32;

// Reads one setting from NAME or from the file named by NAME_FILE. Returns
// nothing after writing the reason to standard error; the value never appears.
std::optional<std::string> readSetting(const std::string& name) {
  const char* direct = std::getenv(name.c_str());
  const std::string fileVar = name + "_FILE";
  const char* file = std::getenv(fileVar.c_str());
  if (direct && file) {
    std::cerr << "latchkey: set either " << name << " or " << fileVar << ", not both\n";
    return std::nullopt;
  }
  std::string value;
  if (file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::cerr << "latchkey: cannot read " << fileVar << " (" << file
                << "): " << std::strerror(errno) << "\n";
      return std::nullopt;
    }
    value.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!value.empty() && value.back() == '\n') value.pop_back();
  } else if (direct) {
    value = direct;
  }
  if (value.empty()) {
    std::cerr << "latchkey: the setting " << name << " is missing or empty (set " << name << " or "
              << fileVar << ")\n";
    return std::nullopt;
  }
  return value;
}

void writeOut(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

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
  b += "|_|\\__,_|\\__\\___|_| |_|_|\\_\\___/\\_, | " + paint(colour, "31", "v" LATCHKEY_VERSION) +
       "\n";
  b += "Small, fast HS256 token issuer and gate\n";
  b += paint(colour, "34", "https://example.org/latchkey") + "\n";
  b += "____________________________________O/_______\n";
  b += "                                    O\\\n";
  return b;
}

constexpr const char* kUsage =
    "Usage: latchkey [--help | --version]\n"
    "Log in the built-in user \"jon\" and issue and check HS256 JSON Web Tokens\n"
    "over HTTP on TCP port 1323 of all local addresses.\n"
    "\n"
    "Settings come from the environment, each either as the value itself or as the\n"
    "name of a file that holds it (one trailing line feed is dropped):\n"
    "  SIGNING_KEY, SIGNING_KEY_FILE        HMAC key of every token issued or accepted\n"
    "                                       (at least 32 random bytes)\n"
    "  LOGIN_PASSWORD, LOGIN_PASSWORD_FILE  password of the user jon\n"
    "\n"
    "Options:\n"
    "  --help     display this help and exit\n"
    "  --version  output version information and exit\n";

// Writes `text` to standard output; false if it could not all be written, so
// that a full disk or closed pipe shows in the exit status.
bool printAll(std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
         std::fflush(stdout) == 0;
}

// Handles the command line, which carries nothing but --help and --version:
// the settings live in the environment. Returns the exit status when the
// process should end here, before any setting is read.
std::optional<int> handleArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") return printAll(kUsage) ? 0 : 1;
    if (arg == "--version") return printAll("latchkey " LATCHKEY_VERSION "\n") ? 0 : 1;
    // Only option-like words are echoed: a stray word could be a secret pasted
    // in the wrong place.
    if (arg.starts_with("-"))
      std::cerr << "latchkey: unrecognized option '" << arg << "'\n";
    else
      std::cerr << "latchkey: unexpected argument; settings are read from the environment\n";
    std::cerr << "Try 'latchkey --help' for more information.\n";
    return 2;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a pipe whose reader has gone then fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (std::optional<int> status = handleArguments(argc, argv)) return *status;
  std::optional<std::string> signingKey = readSetting("SIGNING_KEY");
  if (!signingKey) return 2;
  std::optional<std::string> loginPassword = readSetting("LOGIN_PASSWORD");
  if (!loginPassword) return 2;
  if (signingKey->size() < kRecommendedKeyBytes)
    std::cerr << "latchkey: warning: SIGNING_KEY is shorter than " << kRecommendedKeyBytes
              << " bytes; use a longer random key\n";

  latchkey::Service service(
      latchkey::ServiceSettings{std::move(*signingKey), std::move(*loginPassword)});

  const bool colour = ::isatty(STDOUT_FILENO) == 1;
  latchkey::http::Logger log(STDOUT_FILENO, colour, "http");
  std::optional<latchkey::http::Server> server;
  try {
    server.emplace(service.router(), log);
  } catch (const std::exception& e) {
    // Each thread's event loop needs descriptors of its own.
    log.fatal(e.what());
    std::_Exit(1);
  }

  writeOut(banner(colour));
  if (auto failure = server->listen(kListenAddress)) {
    log.fatal(*failure);
    std::_Exit(1);
  }
  writeOut("\u21e8 http server started on " + paint(colour, "32", server->localAddress()) + "\n");
  std::string failure = server->serve();
  log.fatal(failure);
  // Ends at once: connections still open are cut, not drained.
  std::_Exit(1);
}
