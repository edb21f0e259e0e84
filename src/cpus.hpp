// How many CPUs the process may use: its affinity mask, capped by the CPU
// quota of its cgroup (as `docker run --cpus` sets it): cgroup v2 cpu.max, or
// where the cpu controller is on a cgroup v1 hierarchy (hybrid and v1 hosts)
// cpu.cfs_quota_us over cpu.cfs_period_us.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace latchkey {

// The CPUs a cgroup v2 cpu.max file grants: "QUOTA PERIOD" gives QUOTA/PERIOD
// rounded up, at least 1; "max ..." (no quota), an empty file or anything
// malformed gives nothing.
std::optional<unsigned> cpusOfQuota(std::string_view cpuMax);

// The cgroup v2 path in the text of /proc/self/cgroup: the path of its line
// "0::/path". Nothing when there is no such line.
std::optional<std::string> cgroupV2Path(std::string_view procSelfCgroup);

// The smallest quota of the cgroup `path` under `root` (where cgroup2 is
// mounted) and of its ancestors up to the root; nothing when none has one.
std::optional<unsigned> cgroupCpuQuota(const std::string& root, std::string_view path);

// The CPUs a cgroup v1 pair of files grants: cpu.cfs_quota_us over
// cpu.cfs_period_us, rounded up as for cpu.max; a quota of -1 (none), an empty
// or malformed file gives nothing.
std::optional<unsigned> cpusOfV1Quota(std::string_view quota, std::string_view period);

// The cgroup v1 path of the cpu controller in the text of /proc/self/cgroup:
// the path of the line "N:...cpu...:/path" whose controller list names cpu.
std::optional<std::string> cgroupV1CpuPath(std::string_view procSelfCgroup);

// Where the cgroup v1 hierarchy of the cpu controller is mounted, from the
// text of /proc/self/mountinfo: the mount point and the hierarchy's directory
// that it shows (a container sees its own cgroup as the mount's root).
struct CgroupMount {
  std::string mountPoint;
  std::string root;
  bool operator==(const CgroupMount&) const = default;
};
std::optional<CgroupMount> cgroupV1CpuMount(std::string_view mountinfo);

// The smallest v1 quota of the cgroup `path` and of its ancestors, read under
// the mount `mount`: only the part of the path below the mount's root can be
// seen there, so the walk ends at the mount point. A path outside the mount's
// root (another cgroup namespace's view) reads the mount point alone.
std::optional<unsigned> cgroupV1CpuQuota(const CgroupMount& mount, std::string_view path);

// The number of CPUs to run on: the affinity mask's count, or the cgroup's
// quota where that is smaller; at least 1.
unsigned usableCpus();

}  // namespace latchkey
