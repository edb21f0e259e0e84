// How many CPUs the process may use: its affinity mask, capped by the CPU
// quota of its cgroup (cgroup v2 cpu.max, as `docker run --cpus` sets).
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

// The number of CPUs to run on: the affinity mask's count, or the cgroup's
// quota where that is smaller; at least 1.
unsigned usableCpus();

}  // namespace latchkey
