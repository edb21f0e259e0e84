#include "cpus.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace latchkey {

namespace {

// cpu.max and /proc/self/cgroup are short; nothing longer is read.
constexpr std::size_t kReadLimit = 64 * 1024;

std::optional<std::string> readSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(kReadLimit, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return text;
}

std::optional<std::uint64_t> parseNumber(std::string_view s) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<unsigned> cpusOfQuota(std::string_view cpuMax) {
  if (!cpuMax.empty() && cpuMax.back() == '\n') cpuMax.remove_suffix(1);
  std::size_t blank = cpuMax.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view quotaText = cpuMax.substr(0, blank);
  std::optional<std::uint64_t> period = parseNumber(cpuMax.substr(blank + 1));
  if (!period || *period == 0) return std::nullopt;
  if (quotaText == "max") return std::nullopt;
  std::optional<std::uint64_t> quota = parseNumber(quotaText);
  if (!quota || *quota == 0) return std::nullopt;
  // Rounded up: a quota of 1.5 CPUs keeps two loops busy part of the time.
  std::uint64_t cpus = *quota / *period + (*quota % *period != 0);
  return static_cast<unsigned>(std::clamp<std::uint64_t>(cpus, 1, 1u << 20));
}

std::optional<std::string> cgroupV2Path(std::string_view procSelfCgroup) {
  while (!procSelfCgroup.empty()) {
    std::size_t end = procSelfCgroup.find('\n');
    std::string_view line = procSelfCgroup.substr(0, end);
    if (line.starts_with("0::/")) return std::string(line.substr(3));
    if (end == std::string_view::npos) break;
    procSelfCgroup.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<unsigned> cgroupCpuQuota(const std::string& root, std::string_view path) {
  std::optional<unsigned> smallest;
  std::string dir(path);
  // From the process's own cgroup up to the root: a parent's quota binds its
  // children too. "/.." never appears in the kernel's paths; refuse it anyway.
  if (dir.find("/..") != std::string::npos) return std::nullopt;
  for (;;) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::string file = root + (dir == "/" ? "" : dir) + "/cpu.max";
    if (std::optional<std::string> text = readSmallFile(file))
      if (std::optional<unsigned> cpus = cpusOfQuota(*text))
        smallest = smallest ? std::min(*smallest, *cpus) : *cpus;
    if (dir.empty() || dir == "/") break;
    std::size_t slash = dir.rfind('/');
    dir = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
  }
  return smallest;
}

unsigned usableCpus() {
  unsigned cpus = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = std::max(1, CPU_COUNT(&set));
  if (std::optional<std::string> self = readSmallFile("/proc/self/cgroup"))
    if (std::optional<std::string> path = cgroupV2Path(*self))
      if (std::optional<unsigned> quota = cgroupCpuQuota("/sys/fs/cgroup", *path))
        cpus = std::min(cpus, *quota);
  return cpus;
}

}  // namespace latchkey
