// latchkey: logs in the built-in user and issues and checks HS256 tokens.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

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

}  // namespace

int main() {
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
  latchkey::http::Server server(service.router(), log);

  writeOut(banner(colour));
  if (auto failure = server.listen(kListenAddress)) {
    log.fatal(*failure);
    std::_Exit(1);
  }
  writeOut("\u21e8 http server started on " + paint(colour, "32", server.localAddress()) + "\n");
  std::string failure = server.serve();
  log.fatal(failure);
  // Ends at once: connections still open are cut, not drained.
  std::_Exit(1);
}
