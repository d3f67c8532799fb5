#include "usable_cpus.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <thread>

#include "in_child_posix.h"

namespace vorlane::os {
namespace {

using testing::posix::end_child;
using testing::posix::fail_system_call;
using testing::posix::in_child;

// The first processor of the affinity mask alone.
cpu_set_t first_of(const cpu_set_t& all) {
    std::size_t first = 0;
    while (!CPU_ISSET(first, &all)) {
        ++first;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    return one;
}

// As taskset and a container's CPU set do: the processors the process may
// use, not every one the machine has.
TEST(UsableCpusLinux, FollowsTheAffinityMask) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(usable_cpus(), CPU_COUNT(&all));

    const cpu_set_t one = first_of(all);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(usable_cpus(), 1);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

// A mask the system will not give (a kernel for more processors than the
// mask holds says EINVAL) leaves every processor the system reports, even
// where the process may use only one of them.
TEST(UsableCpusLinux, MaskThatCannotBeReadGivesEveryProcessor) {
    constexpr int cannot_filter = 100;
    constexpr int wrong = 101;
    const int status = in_child([] {
        cpu_set_t all;
        if (sched_getaffinity(0, sizeof all, &all) == 0) {
            const cpu_set_t one = first_of(all);
            sched_setaffinity(0, sizeof one, &one);
        }
        if (!fail_system_call(SYS_sched_getaffinity, EINVAL).empty()) {
            end_child(cannot_filter);
        }
        const auto reported = static_cast<int>(std::thread::hardware_concurrency());
        end_child(usable_cpus() == (reported > 0 ? reported : 1) &&
                          sched_getaffinity(0, sizeof all, &all) != 0 && errno == EINVAL
                      ? 0
                      : wrong);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == cannot_filter) {
        GTEST_SKIP() << "cannot filter system calls here (seccomp): under qemu-user, or no seccomp";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the processors the system reports, with the mask refused";
}

}  // namespace
}  // namespace vorlane::os
