// Runs the built executable as a child process with a chosen environment,
// its standard output and error captured in files.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace latchkey::testing {

// Holds a TCP port on every address, IPv6 and IPv4, the way the service takes
// it, while the object lives; held() tells whether it could.
class HeldPort {
 public:
  explicit HeldPort(std::uint16_t port) : fd_(::socket(AF_INET6, SOCK_STREAM, 0)) {
    // Connections of earlier tests may leave the port in TIME_WAIT.
    int on = 1, off = 0;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_any;
    held_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// Whether something accepts connections on this loopback port.
inline bool portAnswers(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using Env = std::map<std::string, std::string>;

// The signing key and password that the process tests start the service with.
inline const std::string kServiceKey = "0123456789abcdef0123456789abcdef-key";
inline const std::string kServicePassword = "correct horse battery staple";
// A login form with that password.
inline const std::string kServiceLoginForm = "username=jon&password=correct+horse+battery+staple";

// The service's environment: that key and password, and the settings `more`.
inline Env serviceSettings(Env more = {}) {
  more["SIGNING_KEY"] = kServiceKey;
  more["LOGIN_PASSWORD"] = kServicePassword;
  return more;
}

// `env` with the library `shim` preloaded. A sanitized build checks that its
// runtime is the first library loaded, which a preloaded one is not, so that
// check is turned off.
inline Env withShim(Env env, const std::string& shim) {
  std::string asan = "verify_asan_link_order=0";
  if (const char* given = std::getenv("ASAN_OPTIONS"); given && *given)
    asan = std::string(given) + ":" + asan;
  env["LD_PRELOAD"] = shim;
  env["ASAN_OPTIONS"] = asan;
  return env;
}

// Where a child's standard descriptors go. By default input reads /dev/null
// and output and error go to files that out() and err() read; `out` or `err`
// names a descriptor of this process to take their place instead, and with
// `closed` the child starts with all three closed.
struct Standard {
  int out = -1;
  int err = -1;
  bool closed = false;
};

class Process {
 public:
  // Starts `binary` with exactly `env` as its environment (plus PATH) and
  // SIGPIPE at its default, as a shell leaves it. With `openFiles`, the
  // child's RLIMIT_NOFILE (soft and hard) is set to that many descriptors, or
  // to its hard limit where that is lower.
  Process(const std::string& binary, const Env& env, std::vector<std::string> args = {},
          std::optional<rlim_t> openFiles = std::nullopt, Standard standard = {}) {
    char outTemplate[] = "/tmp/latchkey-out-XXXXXX";
    char errTemplate[] = "/tmp/latchkey-err-XXXXXX";
    int out = mkostemp(outTemplate, O_CLOEXEC);
    int err = mkostemp(errTemplate, O_CLOEXEC);
    outPath_ = outTemplate;
    errPath_ = errTemplate;
    std::vector<std::string> envStrings;
    for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    if (const char* path = std::getenv("PATH")) envStrings.push_back(std::string("PATH=") + path);
    pid_ = fork();
    if (pid_ == 0) {
      if (openFiles) {
        rlimit rl{};
        getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = rl.rlim_max = std::min(*openFiles, rl.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(126);
      }
      signal(SIGPIPE, SIG_DFL);
      if (standard.closed) {
        for (int fd = 0; fd <= 2; ++fd) close(fd);
      } else {
        dup2(standard.out >= 0 ? standard.out : out, STDOUT_FILENO);
        dup2(standard.err >= 0 ? standard.err : err, STDERR_FILENO);
        int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(devnull, STDIN_FILENO);
      }
      std::vector<char*> argv{const_cast<char*>(binary.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : envStrings) envp.push_back(e.data());
      envp.push_back(nullptr);
      execve(binary.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(out);
    close(err);
  }
  ~Process() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
    }
    unlink(outPath_.c_str());
    unlink(errPath_.c_str());
  }

  // Whether the process has ended; its exit status (128 + the signal when a
  // signal ended it) is then in status().
  bool exited() {
    if (exited_) return true;
    int status;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    ended(status);
    return true;
  }
  int status() const { return status_; }

  // Waits up to `timeout` for the exit; returns the exit status, or -1.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    for (auto deadline = std::chrono::steady_clock::now() + timeout; !exited();) {
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
  }

  // Waits until standard output holds `text`; false after `timeout`.
  bool waitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Kills the process at once and reaps it; its output stays readable.
  void kill() {
    if (exited_) return;
    ::kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    ended(status);
  }

  std::string out() const { return readFile(outPath_); }
  std::string err() const { return readFile(errPath_); }
  pid_t pid() const { return pid_; }

 private:
  void ended(int status) {
    exited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::string outPath_;
  std::string errPath_;
};

}  // namespace latchkey::testing
