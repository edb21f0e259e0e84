// The executable's start-up: its settings, its standard output and error, and
// its exit status.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "process/process.hpp"
#include "support.hpp"

namespace latchkey {
namespace {

using testing::Process;
using Env = std::map<std::string, std::string>;

const std::string kKey = "0123456789abcdef0123456789abcdef-key";
const std::string kPassword = "correct horse battery staple";

// Writes `content` to a new temporary file and returns its path.
std::string tempFile(const std::string& content) {
  char path[] = "/tmp/latchkey-setting-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  return path;
}

TEST(Startup, RefusesBadSettings) {
  std::string keyFile = tempFile(kKey + "\n");
  struct Case {
    const char* name;
    Env env;
    const char* mentions;
  } cases[] = {
      {"no key", {{"LOGIN_PASSWORD", kPassword}}, "SIGNING_KEY"},
      {"empty key", {{"SIGNING_KEY", ""}, {"LOGIN_PASSWORD", kPassword}}, "SIGNING_KEY"},
      {"no password", {{"SIGNING_KEY", kKey}}, "LOGIN_PASSWORD"},
      {"empty password", {{"SIGNING_KEY", kKey}, {"LOGIN_PASSWORD", ""}}, "LOGIN_PASSWORD"},
      {"both forms",
       {{"SIGNING_KEY", kKey}, {"SIGNING_KEY_FILE", keyFile}, {"LOGIN_PASSWORD", kPassword}},
       "SIGNING_KEY"},
      {"unreadable file",
       {{"SIGNING_KEY_FILE", "/nonexistent/key"}, {"LOGIN_PASSWORD", kPassword}},
       "SIGNING_KEY_FILE"},
      {"empty file",
       {{"SIGNING_KEY", kKey}, {"LOGIN_PASSWORD_FILE", tempFile("\n")}},
       "LOGIN_PASSWORD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process p(LATCHKEY_BINARY, c.env);
    EXPECT_EQ(p.wait(), 2);
    EXPECT_EQ(p.out(), "");
    EXPECT_NE(p.err().find(c.mentions), std::string::npos) << p.err();
    EXPECT_EQ(p.err().find(kKey), std::string::npos);
    EXPECT_EQ(p.err().find(kPassword), std::string::npos);
  }
  // The port was never bound.
  EXPECT_FALSE(testing::portAnswers(1323));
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

TEST(Startup, WarnsAboutAShortKey) {
  Process p(LATCHKEY_BINARY, {{"SIGNING_KEY", "short"}, {"LOGIN_PASSWORD", kPassword}});
  ASSERT_TRUE(p.waitForOutput("started on"));
  EXPECT_NE(p.err().find("warning"), std::string::npos);
  EXPECT_EQ(p.err().find("short"), p.err().find("shorter"));
}

TEST(Startup, PortInUseEndsWithAFatalLine) {
  // Hold port 1323 the way the service would take it.
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  // Connections of earlier tests may leave the port in TIME_WAIT.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(1323);
  addr.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);

  Process p(LATCHKEY_BINARY, {{"SIGNING_KEY", kKey}, {"LOGIN_PASSWORD", kPassword}});
  EXPECT_EQ(p.wait(), 1);
  std::string out = p.out();
  EXPECT_EQ(out.find("started on"), std::string::npos);
  EXPECT_NE(out.find("\"level\":\"FATAL\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"message\":\"listen tcp :1323: bind: address already in use\"}\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"file\":\"main.cpp\""), std::string::npos) << out;
  ::close(fd);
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
