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

class Process {
 public:
  // Starts `binary` with exactly `env` as its environment (plus PATH). With
  // `openFiles`, the child's RLIMIT_NOFILE (soft and hard) is set to that many
  // descriptors, or to its hard limit where that is lower.
  Process(const std::string& binary, const std::map<std::string, std::string>& env,
          std::vector<std::string> args = {}, std::optional<rlim_t> openFiles = std::nullopt) {
    char outTemplate[] = "/tmp/latchkey-out-XXXXXX";
    char errTemplate[] = "/tmp/latchkey-err-XXXXXX";
    int out = mkstemp(outTemplate);
    int err = mkstemp(errTemplate);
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
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, STDIN_FILENO);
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

  // Waits up to `timeout` for the exit; returns the exit status, or -1.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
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
    exited_ = true;
  }

  std::string out() const { return readFile(outPath_); }
  std::string err() const { return readFile(errPath_); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string outPath_;
  std::string errPath_;
};

}  // namespace latchkey::testing
