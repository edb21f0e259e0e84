// The CPU count: the cgroup v2 quota files and how they cap the loops.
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

TEST(Cpus, UsableCpusIsAtLeastOne) {
  EXPECT_GE(usableCpus(), 1u);
}

}  // namespace
}  // namespace latchkey
