// The executable's command line: --help and --version answer on standard
// output and end at once, before any setting is read or the port is bound;
// every other argument is refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/process.hpp"

namespace latchkey {
namespace {

using testing::Process;
using Env = std::map<std::string, std::string>;

const std::string kKey = "0123456789abcdef0123456789abcdef-cli-key";
const std::string kPassword = "cli password";

TEST(CommandLine, HelpAndVersionAnswerWithoutReadingSettings) {
  const std::string version = std::string("latchkey ") + LATCHKEY_VERSION + "\n";
  // Valid settings, an unreadable file and none at all: with any of them a
  // process that read its settings would start serving or fail with 2.
  const Env settings[] = {
      {{"SIGNING_KEY", kKey}, {"LOGIN_PASSWORD", kPassword}},
      {{"SIGNING_KEY_FILE", "/nonexistent/key"}, {"LOGIN_PASSWORD", kPassword}},
      {},
  };
  struct Case {
    std::vector<std::string> args;
    bool help;  // else the version line
  } cases[] = {
      {{"--help"}, true},
      {{"--version"}, false},
      // The first option decides; what follows it is not looked at.
      {{"--version", "--help"}, false},
      {{"--help", "--no-such-option"}, true},
  };
  for (const auto& env : settings) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "") + ", " +
                   std::to_string(env.size()) + " settings");
      Process p(LATCHKEY_BINARY, env, c.args);
      ASSERT_EQ(p.wait(), 0) << p.out() << p.err();
      EXPECT_EQ(p.err(), "");
      const std::string out = p.out();
      if (c.help) {
        EXPECT_EQ(out.rfind("Usage: latchkey ", 0), 0u) << out;
        for (const char* mentioned :
             {"--help", "--version", "1323", "SIGNING_KEY_FILE", "LOGIN_PASSWORD_FILE"})
          EXPECT_NE(out.find(mentioned), std::string::npos) << mentioned;
      } else {
        EXPECT_EQ(out, version);
      }
      EXPECT_EQ(out.find(kKey), std::string::npos);
      EXPECT_EQ(out.find(kPassword), std::string::npos);
    }
  }
  EXPECT_FALSE(testing::portAnswers(1323));
}

TEST(CommandLine, RefusesOtherArgumentsBeforeReadingSettings) {
  struct Case {
    std::vector<std::string> args;
    const char* mentions;  // in standard error
  } cases[] = {
      {{"--port=8080"}, "unrecognized option '--port=8080'"},
      {{"-h"}, "unrecognized option '-h'"},
      // An unknown option before --help is refused as it is met.
      {{"--verbose", "--help"}, "unrecognized option '--verbose'"},
      // A bare word is not echoed: it may be a secret typed in the wrong place.
      {{kKey}, "settings are read from the environment"},
      {{""}, "settings are read from the environment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Process p(LATCHKEY_BINARY, {{"SIGNING_KEY", kKey}, {"LOGIN_PASSWORD", kPassword}}, c.args);
    ASSERT_EQ(p.wait(), 2) << p.out() << p.err();
    EXPECT_EQ(p.out(), "");
    const std::string err = p.err();
    EXPECT_NE(err.find(c.mentions), std::string::npos) << err;
    EXPECT_NE(err.find("latchkey --help"), std::string::npos) << err;
    EXPECT_EQ(err.find(kKey), std::string::npos) << err;
  }
  EXPECT_FALSE(testing::portAnswers(1323));
}

}  // namespace
}  // namespace latchkey
