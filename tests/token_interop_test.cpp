// Checks issued tokens against PyJWT and Node's jose, and PyJWT's tokens
// against verifyToken.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "token.hpp"
#include "tokens.hpp"

// Passed on by run, so that the child process gets the same environment as the test.
extern char** environ;

namespace latchkey {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kNode = "/usr/bin/node";
// Where Debian's node-jose lives; Debian's node looks there by itself, others
// only when told.
constexpr const char* kNodePath = "NODE_PATH=/usr/share/nodejs";

// A private temporary directory, removed with everything in it.
class TempDir {
 public:
  // mkdtemp fills in the six X's in place, hence the writable data() of a local string. If it
  // fails, path_ stays empty: SetUp then fails the test, and the destructor has nothing to remove.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "latchkey-interop-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    // With an error_code, remove_all reports a file system error there instead of throwing out of
    // the destructor.
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs argv without a shell, its output going to logPath; returns the exit
// status, or -1 if it could not run.
int run(const std::vector<std::string>& args, const fs::path& logPath) {
  // These pointers lead into args, which outlives the call, and the list has to end in a null
  // pointer. posix_spawn does not search PATH, so the first argument must be the path of the
  // program, as kPython is.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Actions run in the order added: stdout is opened first, then stderr becomes a copy of it.
  // Appending keeps the output of earlier runs in the same log.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // A child ended by a signal has no exit status, so it counts as -1 as well.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// A key file and a log in a directory of their own, for another library's
// checks run as a process.
class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // Every byte value, NUL included, and longer than a SHA-512 block, so
    // that the key's bytes and its hashing on both sides are exercised.
    for (int i = 0; i < 150; ++i) keyBytes_.push_back(static_cast<char>(i * 37 % 256));
    writeFile(keyFile(), keyBytes_);
    fs::permissions(keyFile(), fs::perms::owner_read | fs::perms::owner_write);
  }

  fs::path log() const { return dir_.path() / "check.log"; }
  fs::path keyFile() const { return dir_.path() / "key"; }

  // A file holding the pair, one token per line.
  fs::path issued(const testing::TokenPair& pair) const {
    const fs::path tokens = dir_.path() / "issued";
    writeFile(tokens, pair.access_token + "\n" + pair.refresh_token + "\n");
    return tokens;
  }

  // Each test gets a new fixture, and with it its own directory, key file and log.
  TempDir dir_;
  // SetUp fills this with 150 bytes that all differ, as 37 and 256 share no factor: 0, 37, 74 and
  // so on, with i = 7 wrapping to 259 - 256 = 3. HMAC first hashes a key longer than the block,
  // which is 128 bytes for SHA-512.
  std::string keyBytes_;
};

class PyJwtInterop : public Interop {
 protected:
  void SetUp() override {
    if (access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is missing";
    Interop::SetUp();
    if (run({kPython, "-c", "import jwt"}, log()) != 0) {
      GTEST_SKIP() << "PyJWT is not installed for " << kPython << " (Debian: python3-jwt)";
    }
  }

  std::string script() const { return std::string(LATCHKEY_TEST_DIR) + "/pyjwt_interop.py"; }
};

class JoseInterop : public Interop {
 protected:
  void SetUp() override {
    if (access(kNode, X_OK) != 0) GTEST_SKIP() << kNode << " is missing (Debian: nodejs)";
    Interop::SetUp();
    if (run({"/usr/bin/env", kNodePath, kNode, "-e", "require.resolve('jose')"}, log()) != 0)
      GTEST_SKIP() << "jose is not installed for " << kNode << " (Debian: node-jose)";
  }

  // Runs the check script on the tokens of `pair`, issued with `kid`.
  int check(const testing::TokenPair& pair, std::string_view kid) const {
    return run(
        {"/usr/bin/env", kNodePath, kNode, std::string(LATCHKEY_TEST_DIR) + "/jose_interop.js",
         keyFile().string(), issued(pair).string(), std::string(kid)},
        log());
  }
};

TEST_F(PyJwtInterop, PyJwtAcceptsIssuedTokens) {
  const HmacKey key(keyBytes_);
  // The real clock is used, so the expiries lie ahead of the moment the script runs.
  const auto pair = testing::issuePair(TokenIssuer(key, systemClock()));
  const fs::path tokens = dir_.path() / "issued";
  writeFile(tokens, pair.access_token + "\n" + pair.refresh_token + "\n");
  EXPECT_EQ(run({kPython, script(), "verify", keyFile().string(), tokens.string()}, log()), 0)
      << readFile(log());
}

TEST_F(PyJwtInterop, PyJwtReadsSetLifetimes) {
  const HmacKey key(keyBytes_);
  const auto pair = testing::issuePair(TokenIssuer(key, systemClock(), TokenLifetimes{60, 7200}));
  const fs::path tokens = dir_.path() / "issued";
  writeFile(tokens, pair.access_token + "\n" + pair.refresh_token + "\n");
  EXPECT_EQ(
      run({kPython, script(), "verify", keyFile().string(), tokens.string(), "60", "7200"}, log()),
      0)
      << readFile(log());
}

TEST_F(PyJwtInterop, PyJwtsDefaultChecksAcceptTheStringSubject) {
  const HmacKey key(keyBytes_);
  const auto pair = testing::issuePair(TokenIssuer(key, systemClock(), {}, Subject::String));
  const fs::path tokens = dir_.path() / "issued";
  writeFile(tokens, pair.access_token + "\n" + pair.refresh_token + "\n");
  EXPECT_EQ(run({kPython, script(), "verify-string", keyFile().string(), tokens.string()}, log()),
            0)
      << readFile(log());
}

// Issued with a key id, by a key prepared for its header as the service's is.
constexpr std::string_view kKeyId = "0123456789abcdef";

TEST_F(PyJwtInterop, PyJwtPicksTheKeyByTheIssuedKeyId) {
  const HmacKey key = tokenKey(keyBytes_, kKeyId);
  const auto pair =
      testing::issuePair(TokenIssuer(key, systemClock(), {}, Subject::Number, kKeyId));
  EXPECT_EQ(run({kPython, script(), "verify-kid", keyFile().string(), issued(pair).string(),
                 std::string(kKeyId)},
                log()),
            0)
      << readFile(log());
}

TEST_F(JoseInterop, JosePicksTheKeyByTheIssuedKeyId) {
  const HmacKey key = tokenKey(keyBytes_, kKeyId);
  const auto pair =
      testing::issuePair(TokenIssuer(key, systemClock(), {}, Subject::Number, kKeyId));
  EXPECT_EQ(check(pair, kKeyId), 0) << readFile(log());
}

TEST_F(PyJwtInterop, PyJwtTokensVerify) {
  const fs::path made = dir_.path() / "made";
  ASSERT_EQ(run({kPython, script(), "make", keyFile().string(), made.string()}, log()), 0)
      << readFile(log());

  const HmacKey key(keyBytes_);
  // The selectors hold references, so both keys must outlive them.
  const KeySelector select = [&key](Algorithm) { return &key; };
  const HmacKey otherKey(keyBytes_ + "x");
  const KeySelector selectOther = [&otherKey](Algorithm) { return &otherKey; };
  // PyJWT's key as the second of two, as while a key is rotated.
  const KeySelector selectBoth = [&](Algorithm) { return TokenKeys{&otherKey, &key}; };
  const std::int64_t now = unixSeconds(std::chrono::system_clock::now());

  std::istringstream lines(readFile(made));
  std::string alg, token;
  std::vector<std::string> seen;
  // The file holds pairs of an algorithm name and a token, separated by white space.
  while (lines >> alg >> token) {
    seen.push_back(alg);
    auto result = verifyToken(token, select, now);
    const auto* parsed = std::get_if<ParsedToken>(&result);
    // The message is built only when the assertion fails, which is when result does hold a
    // TokenFailure.
    ASSERT_NE(parsed, nullptr) << alg << ": " << describe(std::get<TokenFailure>(result));
    EXPECT_EQ(algorithmName(parsed->algorithm), alg);
    EXPECT_EQ(parsed->header.at("kid"), boost::json::value("k-" + alg));
    EXPECT_EQ(parsed->claims.at("sub"), 1.0);
    EXPECT_EQ(parsed->claims.at("name"), "Jon Doe");
    EXPECT_EQ(parsed->claims.at("admin"), true);
    // The UTF-8 bytes of an accented e (C3 A9) and of the euro sign (E2 82 AC).
    EXPECT_EQ(parsed->claims.at("note"), "caf\xC3\xA9 \xE2\x82\xAC");

    auto wrongKey = verifyToken(token, selectOther, now);
    ASSERT_TRUE(std::holds_alternative<TokenFailure>(wrongKey));
    EXPECT_EQ(std::get<TokenFailure>(wrongKey), TokenFailure::Signature) << alg;
    EXPECT_TRUE(std::holds_alternative<ParsedToken>(verifyToken(token, selectBoth, now))) << alg;
  }
  // Without this check an empty or short file would pass, since the loop would have nothing to
  // compare.
  EXPECT_EQ(seen, (std::vector<std::string>{"HS256", "HS384", "HS512"}));
}

}  // namespace
}  // namespace latchkey
