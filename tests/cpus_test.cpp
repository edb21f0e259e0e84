// The CPU count: the cgroup v2 and v1 quota files and how they cap the loops.
#include "cpus.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace latchkey {
namespace {

TEST(Cpus, QuotaFileContents) {
  struct Case {
    const char* content;
    std::optional<unsigned> cpus;
  } cases[] = {
      {"max 100000\n", std::nullopt},
      {"max 100000", std::nullopt},
      {"200000 100000\n", 2u},
      {"150000 100000\n", 2u},  // 1.5 CPUs: rounded up
      {"100000 100000\n", 1u},
      {"50000 100000\n", 1u},  // under one CPU: still one loop
      {"1 100000\n", 1u},
      {"6400000 100000\n", 64u},
      {"250000 50000\n", 5u},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"garbage", std::nullopt},
      {"200000\n", std::nullopt},
      {"200000 0\n", std::nullopt},
      {"0 100000\n", std::nullopt},
      {"-200000 100000\n", std::nullopt},
      {"200000 100000 7\n", std::nullopt},
      {"200000  100000\n", std::nullopt},
      {"2e5 100000\n", std::nullopt},
      {"99999999999999999999999 100000\n", std::nullopt},
      {"18446744073709551615 1\n", 1u << 20},  // absurd quotas are clamped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(cpusOfQuota(c.content), c.cpus);
  }
}

TEST(Cpus, CgroupV2PathOfTheProcess) {
  struct Case {
    const char* content;
    std::optional<std::string> path;
  } cases[] = {
      {"0::/\n", "/"},
      {"0::/system.slice/latchkey.service\n", "/system.slice/latchkey.service"},
      // A hybrid hierarchy lists the v1 controllers first.
      {"2:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n0::/docker/abc\n", "/docker/abc"},
      {"4:memory:/x\n1:cpu:/\n", std::nullopt},  // v1 only
      {"", std::nullopt},
      {"0::\n", std::nullopt},
      {"10::/not-v2\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(cgroupV2Path(c.content), c.path);
  }
}

TEST(Cpus, V1QuotaFileContents) {
  struct Case {
    const char* quota;
    const char* period;
    std::optional<unsigned> cpus;
  } cases[] = {
      {"200000\n", "100000\n", 2u},  // podman run --cpus=2 on a v1 host
      {"150000\n", "100000\n", 2u},
      {"50000\n", "100000\n", 1u},
      {"100000", "100000", 1u},
      {"-1\n", "100000\n", std::nullopt},  // no quota
      {"0\n", "100000\n", std::nullopt},
      {"200000\n", "0\n", std::nullopt},
      {"", "100000\n", std::nullopt},
      {"200000\n", "", std::nullopt},
      {"max\n", "100000\n", std::nullopt},
      {"200000 100000\n", "100000\n", std::nullopt},
      {"18446744073709551615\n", "1\n", 1u << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.quota) + " / " + c.period);
    EXPECT_EQ(cpusOfV1Quota(c.quota, c.period), c.cpus);
  }
}

TEST(Cpus, CgroupV1CpuPathOfTheProcess) {
  struct Case {
    const char* content;
    std::optional<std::string> path;
  } cases[] = {
      // A hybrid host: the cpu controller alone, then the unified line.
      {"9:name=systemd:/libpod_parent/libpod-ab\n1:cpu:/libpod_parent/libpod-ab\n0::/x\n",
       "/libpod_parent/libpod-ab"},
      // cpu and cpuacct mounted together.
      {"4:memory:/m\n3:cpu,cpuacct:/docker/abc\n", "/docker/abc"},
      {"3:cpuacct,cpu:/k8s/pod\n", "/k8s/pod"},
      // Names that only start with cpu are other controllers.
      {"2:cpuset:/a\n1:cpuacct:/b\n", std::nullopt},
      {"0::/system.slice/latchkey.service\n", std::nullopt},  // v2 only
      {"1:cpu:\n", std::nullopt},
      {"", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(cgroupV1CpuPath(c.content), c.path);
  }
}

TEST(Cpus, CgroupV1CpuMountFromMountinfo) {
  const std::string pod = "/libpod_parent/libpod-7bda";
  struct Case {
    const char* name;
    std::string content;
    std::optional<CgroupMount> mount;
  } cases[] = {
      {"host",
       "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
       "35 32 0:32 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
       "34 32 0:31 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
       "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
       "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n",
       CgroupMount{"/sys/fs/cgroup/cpu", "/"}},
      {"container: its own cgroup as the mount's root",
       "93 92 0:30 " + pod + " /sys/fs/cgroup/cpu ro,nosuid - cgroup cgroup rw,cpu\n",
       CgroupMount{"/sys/fs/cgroup/cpu", pod}},
      {"optional tags before the separator",
       "25 24 0:22 / /sys/fs/cgroup/cpu,cpuacct rw shared:9 master:2 - cgroup cgroup "
       "rw,nosuid,cpu,cpuacct\n",
       CgroupMount{"/sys/fs/cgroup/cpu,cpuacct", "/"}},
      {"escaped blank in the mount point",
       "33 32 0:30 / /mnt/cg\\040cpu rw - cgroup cgroup rw,cpu\n", CgroupMount{"/mnt/cg cpu", "/"}},
      {"cgroup2 only", "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw,nsdelegate\n",
       std::nullopt},
      {"a file system that is not cgroup", "40 23 0:40 / /mnt/x rw - tmpfs cpu rw,cpu\n",
       std::nullopt},
      {"no separator", "33 32 0:30 / /sys/fs/cgroup/cpu rw cgroup cgroup rw,cpu\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cgroupV1CpuMount(c.content), c.mount);
  }
}

// A cgroup2 tree in a temporary directory: cpu.max files where a case puts them.
class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("latchkey-cgroup-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_ / "a" / "b" / "c");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void quota(const std::string& dir, const std::string& content) {
    std::ofstream(root_ / dir / "cpu.max") << content;
  }
  std::optional<unsigned> of(const std::string& path) {
    return cgroupCpuQuota(root_.string(), path);
  }
  std::filesystem::path root_;
};

TEST_F(CgroupTree, NoQuotaFileMeansNoCap) {
  EXPECT_EQ(of("/a/b/c"), std::nullopt);
  EXPECT_EQ(of("/"), std::nullopt);
  // A cgroup that does not exist here (another mount namespace's path).
  EXPECT_EQ(of("/elsewhere/x"), std::nullopt);
}

TEST_F(CgroupTree, TheSmallestQuotaOnTheWayUpWins) {
  quota("a/b/c", "max 100000\n");
  quota("a/b", "400000 100000\n");
  quota("a", "150000 100000\n");
  EXPECT_EQ(of("/a/b/c"), 2u);
  EXPECT_EQ(of("/a/b/c/"), 2u);
  EXPECT_EQ(of("/a/b"), 2u);
  quota("a/b/c", "100000 100000\n");
  EXPECT_EQ(of("/a/b/c"), 1u);
  // Only ancestors count, not children.
  EXPECT_EQ(of("/a"), 2u);
}

TEST_F(CgroupTree, TheRootsOwnQuotaCounts) {
  // In a container with its own cgroup namespace the process sits at "/".
  quota("", "300000 100000\n");
  EXPECT_EQ(of("/"), 3u);
  EXPECT_EQ(of("/a/b"), 3u);
}

TEST_F(CgroupTree, GarbageIsIgnored) {
  quota("a/b", "garbage\n");
  quota("a", "200000 100000\n");
  EXPECT_EQ(of("/a/b"), 2u);
  EXPECT_EQ(of("/a/../a/b"), std::nullopt);
}

// The cpu controller's v1 hierarchy in a temporary directory, mounted (as a
// case says) at the tree's top with the mount root `mountRoot`.
class CgroupV1Tree : public CgroupTree {
 protected:
  void v1quota(const std::string& dir, const std::string& quota, const std::string& period) {
    std::ofstream(root_ / dir / "cpu.cfs_quota_us") << quota;
    std::ofstream(root_ / dir / "cpu.cfs_period_us") << period;
  }
  std::optional<unsigned> of(const std::string& path, const std::string& mountRoot = "/") {
    return cgroupV1CpuQuota(CgroupMount{root_.string(), mountRoot}, path);
  }
};

TEST_F(CgroupV1Tree, TheSmallestQuotaOnTheWayUpWins) {
  EXPECT_EQ(of("/a/b/c"), std::nullopt);
  v1quota("", "-1\n", "100000\n");  // the root never has one
  v1quota("a/b/c", "-1\n", "100000\n");
  v1quota("a/b", "400000\n", "100000\n");
  v1quota("a", "150000\n", "100000\n");
  EXPECT_EQ(of("/a/b/c"), 2u);
  EXPECT_EQ(of("/a/b"), 2u);
  v1quota("a/b/c", "50000\n", "100000\n");
  EXPECT_EQ(of("/a/b/c"), 1u);
  EXPECT_EQ(of("/a/../a/b"), std::nullopt);
}

TEST_F(CgroupV1Tree, AContainerSeesItsOwnCgroupAsTheMountRoot) {
  // Without a cgroup namespace the container's /proc/self/cgroup names the
  // host's path, and the mount point shows that cgroup: its files are at the top.
  v1quota("", "200000\n", "100000\n");
  EXPECT_EQ(of("/libpod_parent/libpod-ab", "/libpod_parent/libpod-ab"), 2u);
  // A child cgroup inside the container.
  v1quota("a", "100000\n", "100000\n");
  EXPECT_EQ(of("/libpod_parent/libpod-ab/a", "/libpod_parent/libpod-ab"), 1u);
  // A path outside the mount's root reads the mount point alone.
  EXPECT_EQ(of("/elsewhere/a", "/libpod_parent/libpod-ab"), 2u);
  // A root that is a prefix of a name, not of a path component, is not the path's.
  EXPECT_EQ(of("/libpod_parent/libpod-abc/a", "/libpod_parent/libpod-ab"), 2u);
}

// A path that only begins with the mount root's text names a sibling of the
// mount's cgroup: the mount point alone is read, never a directory beside it
// that the same text would name.
TEST_F(CgroupV1Tree, ARootThatIsAPrefixOfANameReadsNothingBesideTheMount) {
  std::filesystem::create_directories(root_ / "ab");
  std::filesystem::create_directories(root_ / "abc");
  v1quota("abc", "200000\n", "100000\n");
  const std::string point = (root_ / "ab").string();
  EXPECT_EQ(cgroupV1CpuQuota(CgroupMount{point, "/docker/ab"}, "/docker/abc"), std::nullopt);
  EXPECT_EQ(cgroupV1CpuQuota(CgroupMount{point, "/docker/ab"}, "/docker/ab"), std::nullopt);
  v1quota("ab", "100000\n", "100000\n");
  EXPECT_EQ(cgroupV1CpuQuota(CgroupMount{point, "/docker/ab"}, "/docker/abc"), 1u);
}

TEST_F(CgroupV1Tree, APeriodIsNeeded) {
  std::ofstream(root_ / "a" / "cpu.cfs_quota_us") << "200000\n";
  EXPECT_EQ(of("/a"), std::nullopt);
}

TEST(Cpus, UsableCpusIsAtLeastOne) {
  EXPECT_GE(usableCpus(), 1u);
}

}  // namespace
}  // namespace latchkey
