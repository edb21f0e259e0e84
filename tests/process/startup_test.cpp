// The executable's start-up: its settings, its standard output and error, and
// its exit status.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "process/process.hpp"
#include "support.hpp"
#include "tokens.hpp"

namespace latchkey {
namespace {

using testing::Process;
using Env = std::map<std::string, std::string>;

const std::string kKey = "0123456789abcdef0123456789abcdef-key";
const std::string kPassword = "correct horse battery staple";
const std::string kAcceptedKey = "fedcba9876543210fedcba9876543210-accepted";

// Writes `content` to a new temporary file and returns its path.
std::string tempFile(const std::string& content) {
  char path[] = "/tmp/latchkey-setting-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  return path;
}

// A directory for paths that must not be read as a setting's file.
class SettingPaths {
 public:
  SettingPaths() {
    char dir[] = "/tmp/latchkey-paths-XXXXXX";
    dir_ = ::mkdtemp(dir);
  }
  ~SettingPaths() { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

TEST(Startup, RefusesBadSettings) {
  std::string keyFile = tempFile(kKey + "\n");
  std::string acceptedKeyFile = tempFile(kAcceptedKey + "\n");
  SettingPaths paths;
  // What a container runtime leaves where a mounted secret file is missing.
  const std::string directory = paths.path("signing_key");
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  // A FIFO with no writer: opening or reading it must not block start-up.
  const std::string fifo = paths.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // One that a writer holds open (here, for the whole test) and never writes
  // to: a read of it would wait for ever. A hung start-up fails the wait below,
  // which kills the process.
  const std::string heldFifo = paths.path("held-fifo");
  ASSERT_EQ(::mkfifo(heldFifo.c_str(), 0600), 0);
  const int writer = ::open(heldFifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const std::string huge = tempFile(std::string(64 * 1024 + 1, 'k'));
  const std::string unreadable = tempFile(kPassword);
  ::chmod(unreadable.c_str(), 0);
  struct Case {
    const char* name;
    Env env;
    std::vector<const char*> mentions;
  };
  std::vector<Case> cases = {
      {"no key", {{"LOGIN_PASSWORD", kPassword}}, {"SIGNING_KEY"}},
      {"empty key", {{"SIGNING_KEY", ""}, {"LOGIN_PASSWORD", kPassword}}, {"SIGNING_KEY"}},
      {"no password", {{"SIGNING_KEY", kKey}}, {"LOGIN_PASSWORD"}},
      {"empty password", {{"SIGNING_KEY", kKey}, {"LOGIN_PASSWORD", ""}}, {"LOGIN_PASSWORD"}},
      {"neither setting", {}, {"SIGNING_KEY", "LOGIN_PASSWORD"}},
      {"both forms",
       {{"SIGNING_KEY", kKey}, {"SIGNING_KEY_FILE", keyFile}, {"LOGIN_PASSWORD", kPassword}},
       {"SIGNING_KEY"}},
      {"missing file",
       {{"SIGNING_KEY_FILE", "/nonexistent/key"}, {"LOGIN_PASSWORD", kPassword}},
       {"SIGNING_KEY_FILE"}},
      {"empty file",
       {{"SIGNING_KEY", kKey}, {"LOGIN_PASSWORD_FILE", tempFile("\n")}},
       {"LOGIN_PASSWORD"}},
      {"directory",
       {{"SIGNING_KEY_FILE", directory}, {"LOGIN_PASSWORD", kPassword}},
       {"SIGNING_KEY_FILE", "directory"}},
      {"FIFO", {{"SIGNING_KEY", kKey}, {"LOGIN_PASSWORD_FILE", fifo}}, {"LOGIN_PASSWORD_FILE"}},
      {"FIFO held open by a writer",
       {{"SIGNING_KEY", kKey}, {"LOGIN_PASSWORD_FILE", heldFifo}},
       {"LOGIN_PASSWORD_FILE", "not a regular file"}},
      {"device",
       {{"SIGNING_KEY_FILE", "/dev/zero"}, {"LOGIN_PASSWORD", kPassword}},
       {"SIGNING_KEY_FILE"}},
      {"file over 64 KiB",
       {{"SIGNING_KEY_FILE", huge}, {"LOGIN_PASSWORD", kPassword}},
       {"SIGNING_KEY_FILE", "64 KiB"}},
      {"both files unusable",
       {{"SIGNING_KEY_FILE", directory}, {"LOGIN_PASSWORD_FILE", fifo}},
       {"SIGNING_KEY_FILE", "LOGIN_PASSWORD_FILE"}},
      // The accepted key is optional, but once set it follows the same rules.
      {"accepted key in both forms",
       {{"SIGNING_KEY", kKey},
        {"LOGIN_PASSWORD", kPassword},
        {"ACCEPTED_SIGNING_KEY", kAcceptedKey},
        {"ACCEPTED_SIGNING_KEY_FILE", acceptedKeyFile}},
       {"ACCEPTED_SIGNING_KEY_FILE", "not both"}},
      {"accepted key's file missing",
       {{"SIGNING_KEY", kKey},
        {"LOGIN_PASSWORD", kPassword},
        {"ACCEPTED_SIGNING_KEY_FILE", "/nonexistent/key"}},
       {"ACCEPTED_SIGNING_KEY_FILE"}},
      {"accepted key's file empty",
       {{"SIGNING_KEY", kKey},
        {"LOGIN_PASSWORD", kPassword},
        {"ACCEPTED_SIGNING_KEY_FILE", tempFile("\n")}},
       {"ACCEPTED_SIGNING_KEY is empty"}},
      {"accepted key's file a directory",
       {{"SIGNING_KEY", kKey},
        {"LOGIN_PASSWORD", kPassword},
        {"ACCEPTED_SIGNING_KEY_FILE", directory}},
       {"ACCEPTED_SIGNING_KEY_FILE", "directory"}},
      {"accepted key's file over 64 KiB",
       {{"SIGNING_KEY", kKey}, {"LOGIN_PASSWORD", kPassword}, {"ACCEPTED_SIGNING_KEY_FILE", huge}},
       {"ACCEPTED_SIGNING_KEY_FILE", "64 KiB"}},
      {"accepted key equal to the signing key",
       {{"SIGNING_KEY", kKey}, {"LOGIN_PASSWORD", kPassword}, {"ACCEPTED_SIGNING_KEY", kKey}},
       {"ACCEPTED_SIGNING_KEY", "same key as SIGNING_KEY"}},
      // The file's line feed is dropped before the keys are compared.
      {"accepted key's file holding the signing key",
       {{"SIGNING_KEY", kKey},
        {"LOGIN_PASSWORD", kPassword},
        {"ACCEPTED_SIGNING_KEY_FILE", keyFile}},
       {"ACCEPTED_SIGNING_KEY", "same key as SIGNING_KEY"}},
      {"every setting faulty",
       {{"SIGNING_KEY", ""},
        {"LOGIN_PASSWORD_FILE", fifo},
        {"ACCEPTED_SIGNING_KEY_FILE", directory}},
       {"SIGNING_KEY is missing", "LOGIN_PASSWORD_FILE", "ACCEPTED_SIGNING_KEY_FILE"}},
  };
  // Root reads any file, so only an unprivileged run sees this fault.
  if (::geteuid() != 0) {
    cases.push_back({"file without read permission",
                     {{"SIGNING_KEY", kKey}, {"LOGIN_PASSWORD_FILE", unreadable}},
                     {"LOGIN_PASSWORD_FILE"}});
    cases.push_back({"accepted key's file without read permission",
                     {{"SIGNING_KEY", kKey},
                      {"LOGIN_PASSWORD", kPassword},
                      {"ACCEPTED_SIGNING_KEY_FILE", unreadable}},
                     {"ACCEPTED_SIGNING_KEY_FILE"}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process p(LATCHKEY_BINARY, c.env);
    EXPECT_EQ(p.wait(), 2);
    EXPECT_EQ(p.out(), "");
    const std::string err = p.err();
    for (const char* mentioned : c.mentions)
      EXPECT_NE(err.find(mentioned), std::string::npos) << err;
    // No value reaches the message: neither a secret nor a file's name.
    for (const auto& [name, value] : c.env) {
      if (!value.empty()) {
        EXPECT_EQ(err.find(value), std::string::npos) << name << ": " << err;
      }
    }
    EXPECT_EQ(err.find(kKey), std::string::npos);
    EXPECT_EQ(err.find(kPassword), std::string::npos);
    EXPECT_EQ(err.find(kAcceptedKey), std::string::npos);
  }
  // The port was never bound.
  EXPECT_FALSE(testing::portAnswers(1323));
  ::close(writer);
  for (const auto& file : {keyFile, acceptedKeyFile, huge, unreadable}) std::remove(file.c_str());
}

TEST(Startup, AnEmptyFileVariableCountsAsUnset) {
  // An env file may keep SIGNING_KEY_FILE= beside SIGNING_KEY=...: the empty
  // one names no file, so the value is used, and alone it is a missing setting.
  struct Case {
    const char* name;
    Env env;
    int status;
  } cases[] = {
      {"value beside an empty file variable",
       {{"SIGNING_KEY", kKey},
        {"SIGNING_KEY_FILE", ""},
        {"LOGIN_PASSWORD", kPassword},
        {"LOGIN_PASSWORD_FILE", ""}},
       0},
      {"an empty file variable alone",
       {{"SIGNING_KEY_FILE", ""}, {"LOGIN_PASSWORD", kPassword}},
       2},
      // The accepted key's empty file variable alone leaves it unset, which it may be.
      {"accepted key's value beside an empty file variable",
       {{"SIGNING_KEY", kKey},
        {"LOGIN_PASSWORD", kPassword},
        {"ACCEPTED_SIGNING_KEY", kAcceptedKey},
        {"ACCEPTED_SIGNING_KEY_FILE", ""}},
       0},
      {"accepted key's empty file variable alone",
       {{"SIGNING_KEY", kKey}, {"LOGIN_PASSWORD", kPassword}, {"ACCEPTED_SIGNING_KEY_FILE", ""}},
       0},
      // So does its empty value, as a rotation's last step may leave it in an env file.
      {"accepted key's empty value",
       {{"SIGNING_KEY", kKey}, {"LOGIN_PASSWORD", kPassword}, {"ACCEPTED_SIGNING_KEY", ""}},
       0},
      {"accepted key's empty value and file variable",
       {{"SIGNING_KEY", kKey},
        {"LOGIN_PASSWORD", kPassword},
        {"ACCEPTED_SIGNING_KEY", ""},
        {"ACCEPTED_SIGNING_KEY_FILE", ""}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process p(LATCHKEY_BINARY, c.env, {"--check"});
    EXPECT_EQ(p.wait(), c.status) << p.err();
    if (c.status == 0) {
      EXPECT_NE(p.out().find("settings ok"), std::string::npos) << p.out();
      const bool accepting =
          c.env.contains("ACCEPTED_SIGNING_KEY") && !c.env.at("ACCEPTED_SIGNING_KEY").empty();
      EXPECT_EQ(p.out().find("accepted") != std::string::npos, accepting) << p.out();
      EXPECT_EQ(p.err(), "");
    } else {
      EXPECT_NE(p.err().find("SIGNING_KEY is missing or empty"), std::string::npos) << p.err();
    }
  }
}

TEST(Startup, ReadsASettingFileOfUpTo64KiB) {
  // The longest file accepted; --check reads the settings as start-up does.
  const std::string longKey(64 * 1024, 'k');
  const std::string keyFile = tempFile(longKey);
  Process p(LATCHKEY_BINARY, {{"SIGNING_KEY_FILE", keyFile}, {"LOGIN_PASSWORD", kPassword}},
            {"--check"});
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_NE(p.out().find("fingerprint"), std::string::npos) << p.out();
  std::remove(keyFile.c_str());
}

TEST(Startup, ServesWithSettingsFromFilesAndWritesNoEscapesToAFile) {
  std::string keyFile = tempFile(kKey + "\n");
  std::string passwordFile = tempFile(kPassword);
  Process p(LATCHKEY_BINARY,
            {{"SIGNING_KEY_FILE", keyFile}, {"LOGIN_PASSWORD_FILE", passwordFile}});
  ASSERT_TRUE(p.waitForOutput("started on")) << p.out() << p.err();
  auto r = testing::roundTrip(1323, testing::request("GET", "/"));
  EXPECT_EQ(r.body, "Hello, World!");

  std::string out = p.out();
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  // Nine banner lines, then the started line with the listener's address.
  std::size_t lines = 0, pos = 0;
  while (lines < 9 && (pos = out.find('\n', pos)) != std::string::npos) ++lines, ++pos;
  EXPECT_EQ(lines, 9u);
  EXPECT_EQ(out.substr(pos), "\u21e8 http server started on [::]:1323\n");
  EXPECT_EQ(out.find(kKey), std::string::npos);
  EXPECT_EQ(p.err(), "");
  std::remove(keyFile.c_str());
  std::remove(passwordFile.c_str());
}

// Runs the executable with a pseudo-terminal as standard output and collects
// what it writes until `until` appears or ten seconds pass.
std::string outputOnATerminal(const Env& env, const std::string& until) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return {};
  if (pid == 0) {
    std::vector<std::string> strings;
    for (auto& [k, v] : env) strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(LATCHKEY_BINARY), nullptr};
    ::execve(LATCHKEY_BINARY, argv, envp.data());
    ::_exit(127);
  }
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (out.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // the child is gone
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
  ::close(master);
  return out;
}

TEST(Startup, ColoursTheVersionAndTheAddressOnATerminal) {
  const std::string address = "\x1b[32m[::]:1323\x1b[0m";
  // Read to the end of the started line: its line end may come in a later read.
  const std::string out =
      outputOnATerminal({{"SIGNING_KEY", kKey}, {"LOGIN_PASSWORD", kPassword}}, address + "\r\n");
  EXPECT_NE(out.find(std::string("| \x1b[31mv") + LATCHKEY_VERSION + "\x1b[0m"), std::string::npos)
      << out;
  EXPECT_NE(out.find("\x1b[34mhttps://example.org/latchkey\x1b[0m"), std::string::npos) << out;
  EXPECT_NE(out.find("\u21e8 http server started on " + address), std::string::npos) << out;
  // The terminal's line discipline turns each line feed into CR LF.
  EXPECT_NE(out.find(address + "\r\n"), std::string::npos) << out;
}

TEST(Startup, WarnsAboutAShortKey) {
  const struct {
    Env env;
    std::vector<std::string> warnings;
  } cases[] = {
      {{{"SIGNING_KEY", "short"}, {"LOGIN_PASSWORD", kPassword}}, {"SIGNING_KEY is shorter"}},
      {{{"SIGNING_KEY", kKey}, {"LOGIN_PASSWORD", kPassword}, {"ACCEPTED_SIGNING_KEY", "short"}},
       {"ACCEPTED_SIGNING_KEY is shorter"}},
      {{{"SIGNING_KEY", "short"}, {"LOGIN_PASSWORD", kPassword}, {"ACCEPTED_SIGNING_KEY", "tiny"}},
       {"warning: SIGNING_KEY is shorter", "ACCEPTED_SIGNING_KEY is shorter"}},
  };
  for (const auto& c : cases) {
    Process p(LATCHKEY_BINARY, c.env);
    ASSERT_TRUE(p.waitForOutput("started on"));
    const std::string err = p.err();
    for (const auto& warning : c.warnings) EXPECT_NE(err.find(warning), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), std::ssize(c.warnings)) << err;
    EXPECT_EQ(err.find("short"), err.find("shorter"));
    EXPECT_EQ(err.find("tiny"), std::string::npos);
  }
}

// The executable hands the accepted key to the service: a token under it
// passes the gate, while tokens are issued under the signing key alone.
TEST(Startup, AcceptsTokensUnderTheAcceptedKey) {
  const std::string acceptedKeyFile = tempFile(kAcceptedKey + "\n");
  Process p(LATCHKEY_BINARY, {{"SIGNING_KEY", kKey},
                              {"LOGIN_PASSWORD", kPassword},
                              {"ACCEPTED_SIGNING_KEY_FILE", acceptedKeyFile}});
  ASSERT_TRUE(p.waitForOutput("started on")) << p.err();
  const std::string claims = R"({"admin":true,"name":"Jon Doe"})";
  for (const auto& [key, status] :
       {std::pair{kAcceptedKey, 200}, std::pair{kKey, 200}, std::pair{kAcceptedKey + "x", 401}}) {
    const std::string token = testing::makeToken(testing::hs256Header(), claims, key);
    auto r = testing::roundTrip(
        1323, testing::request("GET", "/admin", {"Authorization: Bearer " + token}));
    EXPECT_EQ(r.status, status) << r.body;
  }
  auto login = testing::roundTrip(
      1323, testing::request("POST", "/login", {"Content-Type: application/x-www-form-urlencoded"},
                             "username=jon&password=correct+horse+battery+staple"));
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string access =
      boost::json::parse(login.body).as_object().at("access_token").as_string().c_str();
  const std::string input = access.substr(0, access.rfind('.'));
  EXPECT_EQ(access.substr(access.rfind('.') + 1), testing::sign(input, kKey));
  EXPECT_EQ(p.err(), "");
  std::remove(acceptedKeyFile.c_str());
}

TEST(Startup, PortInUseEndsWithAFatalLine) {
  const testing::HeldPort held(1323);
  ASSERT_TRUE(held.held());

  Process p(LATCHKEY_BINARY, {{"SIGNING_KEY", kKey}, {"LOGIN_PASSWORD", kPassword}});
  EXPECT_EQ(p.wait(), 1);
  std::string out = p.out();
  EXPECT_EQ(out.find("started on"), std::string::npos);
  EXPECT_NE(out.find("\"level\":\"FATAL\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"message\":\"listen tcp :1323: bind: address already in use\"}\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"file\":\"main.cpp\""), std::string::npos) << out;
}

TEST(Startup, ASecondInstanceOnTheSamePortEndsWithAFatalLine) {
  const Env env{{"SIGNING_KEY", kKey}, {"LOGIN_PASSWORD", kPassword}};
  Process first(LATCHKEY_BINARY, env);
  ASSERT_TRUE(first.waitForOutput("started on")) << first.out() << first.err();

  Process second(LATCHKEY_BINARY, env);
  EXPECT_EQ(second.wait(), 1);
  std::string out = second.out();
  EXPECT_EQ(out.find("started on"), std::string::npos);
  EXPECT_NE(out.find("\"message\":\"listen tcp :1323: bind: address already in use\"}\n"),
            std::string::npos)
      << out;

  // The first one still has the port to itself: every new connection reaches
  // it, and it keeps serving after the second one is gone.
  for (int i = 0; i < 20; ++i) {
    auto r = testing::roundTrip(1323, testing::request("GET", "/"));
    EXPECT_EQ(r.body, "Hello, World!");
  }
  EXPECT_EQ(first.wait(std::chrono::milliseconds(1)), -1) << first.out();
  EXPECT_EQ(first.out().find("FATAL"), std::string::npos) << first.out();
}

}  // namespace
}  // namespace latchkey
