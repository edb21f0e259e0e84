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
// A host with many mounts has a long mountinfo; the cgroup mounts come early.
constexpr std::size_t kMountinfoLimit = 1024 * 1024;

// The file's text, at most `limit` bytes of it; a text cut there ends at its
// last whole line, so that no cut-off line is taken for a whole one.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit = kReadLimit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(limit, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got == limit) got = text.rfind('\n') + 1;  // npos + 1 is 0: no whole line
  text.resize(got);
  return text;
}

std::optional<std::uint64_t> parseNumber(std::string_view s) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

// Rounded up: a quota of 1.5 CPUs keeps two loops busy part of the time.
unsigned cpusOf(std::uint64_t quota, std::uint64_t period) {
  std::uint64_t cpus = quota / period + (quota % period != 0);
  return static_cast<unsigned>(std::clamp<std::uint64_t>(cpus, 1, 1u << 20));
}

std::string_view withoutLineFeed(std::string_view s) {
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// Calls `each` with every line of `text` until it returns true.
template <typename F>
void forEachLine(std::string_view text, F each) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (each(text.substr(0, end))) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// The field of `line` after `n` blanks, up to the next blank.
std::string_view field(std::string_view line, int n) {
  for (; n > 0; --n) {
    std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return {};
    line.remove_prefix(blank + 1);
  }
  return line.substr(0, line.find(' '));
}

// mountinfo writes a blank, tab, line feed or backslash in a path as \ and
// three octal digits.
std::string unescapeMountPath(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// True when the comma-separated `list` holds `name`.
bool listHas(std::string_view list, std::string_view name) {
  for (;;) {
    std::size_t comma = list.find(',');
    if (list.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// The smallest quota that `quotaIn(directory)` finds in the cgroup `path`
// under `root` and in each of its ancestors up to `root` itself.
template <typename QuotaIn>
std::optional<unsigned> smallestQuotaUp(const std::string& root, std::string_view path,
                                        QuotaIn quotaIn) {
  std::optional<unsigned> smallest;
  std::string dir(path);
  // From the process's own cgroup up to the root: a parent's quota binds its
  // children too. "/.." never appears in the kernel's paths; refuse it anyway.
  if (dir.find("/..") != std::string::npos) return std::nullopt;
  for (;;) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (std::optional<unsigned> cpus = quotaIn(root + (dir == "/" ? "" : dir)))
      smallest = smallest ? std::min(*smallest, *cpus) : *cpus;
    if (dir.empty() || dir == "/") break;
    std::size_t slash = dir.rfind('/');
    dir = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
  }
  return smallest;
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
  return cpusOf(*quota, *period);
}

std::optional<unsigned> cpusOfV1Quota(std::string_view quota, std::string_view period) {
  // "-1" is no quota; parseNumber refuses it with every other negative text.
  std::optional<std::uint64_t> q = parseNumber(withoutLineFeed(quota));
  std::optional<std::uint64_t> p = parseNumber(withoutLineFeed(period));
  if (!q || *q == 0 || !p || *p == 0) return std::nullopt;
  return cpusOf(*q, *p);
}

std::optional<std::string> cgroupV1CpuPath(std::string_view procSelfCgroup) {
  std::optional<std::string> path;
  forEachLine(procSelfCgroup, [&](std::string_view line) {
    // "ID:CONTROLLERS:PATH"; v2's line has no controllers.
    std::size_t first = line.find(':');
    if (first == std::string_view::npos) return false;
    std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) return false;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view where = line.substr(second + 1);
    if (!listHas(controllers, "cpu") || !where.starts_with('/')) return false;
    path = std::string(where);
    return true;
  });
  return path;
}

std::optional<CgroupMount> cgroupV1CpuMount(std::string_view mountinfo) {
  std::optional<CgroupMount> mount;
  forEachLine(mountinfo, [&](std::string_view line) {
    // "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER-OPTIONS"
    std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) return false;
    std::string_view tail = line.substr(dash + 3);
    if (field(tail, 0) != "cgroup" || !listHas(field(tail, 2), "cpu")) return false;
    std::string_view root = field(line, 3), point = field(line, 4);
    if (!root.starts_with('/') || !point.starts_with('/')) return false;
    mount = CgroupMount{unescapeMountPath(point), unescapeMountPath(root)};
    return true;
  });
  return mount;
}

std::optional<unsigned> cgroupV1CpuQuota(const CgroupMount& mount, std::string_view path) {
  // The part of the path below the mount's root; a path elsewhere reads the
  // mount point itself, the cgroup this mount namespace was given.
  std::string_view below = "/";
  if (mount.root == "/") {
    below = path;
  } else if (path.starts_with(mount.root) &&
             (path.size() == mount.root.size() || path[mount.root.size()] == '/')) {
    below = path.substr(mount.root.size());
    if (below.empty()) below = "/";
  }
  return smallestQuotaUp(mount.mountPoint, below, [](const std::string& dir) {
    std::optional<std::string> quota = readSmallFile(dir + "/cpu.cfs_quota_us");
    if (!quota) return std::optional<unsigned>();
    std::optional<std::string> period = readSmallFile(dir + "/cpu.cfs_period_us");
    if (!period) return std::optional<unsigned>();
    return cpusOfV1Quota(*quota, *period);
  });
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
  return smallestQuotaUp(root, path, [](const std::string& dir) {
    std::optional<std::string> text = readSmallFile(dir + "/cpu.max");
    return text ? cpusOfQuota(*text) : std::nullopt;
  });
}

unsigned usableCpus() {
  unsigned cpus = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = std::max(1, CPU_COUNT(&set));
  std::optional<std::string> self = readSmallFile("/proc/self/cgroup");
  if (!self) return cpus;
  std::optional<unsigned> quota;
  if (std::optional<std::string> path = cgroupV2Path(*self))
    quota = cgroupCpuQuota("/sys/fs/cgroup", *path);
  // Where cgroup v2 has no cpu.max (a v1 or hybrid host, whose cpu controller
  // sits on a v1 hierarchy), the v1 quota applies.
  if (!quota)
    if (std::optional<std::string> path = cgroupV1CpuPath(*self))
      if (std::optional<std::string> mountinfo =
              readSmallFile("/proc/self/mountinfo", kMountinfoLimit))
        if (std::optional<CgroupMount> mount = cgroupV1CpuMount(*mountinfo))
          quota = cgroupV1CpuQuota(*mount, *path);
  if (quota) cpus = std::min(cpus, *quota);
  return cpus;
}

}  // namespace latchkey
