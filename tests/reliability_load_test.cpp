// Several processes on one database at once, serialised by the key mutex:
// each allocates patterned blocks, records them in the table kept in the
// database, frees blocks that any process made (checking their pattern
// first), and grows and shrinks the region, which the others catch up with
// after taking the lock.  Afterwards the heap checker passes and every
// block in the table holds its pattern.  MAVREK_LOAD_PROCESSES,
// MAVREK_LOAD_OPS and MAVREK_LOAD_SEED change the run.
#include <cstdio>
#include <vector>

#include "reliability_workload.h"

namespace mavrek::test {
namespace {

using namespace rel;

class ReliabilityLoad : public db_test {};

TEST_F(ReliabilityLoad, ProcessesSharingOneDatabaseKeepEveryBlockIntact) {
    const uint64_t processes = env_u64("MAVREK_LOAD_PROCESSES", 4);
    const uint64_t ops = env_u64("MAVREK_LOAD_OPS", 2500);
    const uint64_t seed = env_u64("MAVREK_LOAD_SEED", 7);
    std::printf("load: %llu processes x %llu operations, seed %llu\n", static_cast<unsigned long long>(processes),
                static_cast<unsigned long long>(ops), static_cast<unsigned long long>(seed));
    ASSERT_TRUE(create_shared_db(db_path()));

    std::vector<pid_t> pids;
    std::fflush(nullptr);
    for (uint64_t p = 0; p < processes; ++p) {
        const pid_t pid = fork();
        if (pid == 0) {
            mavrek_handle_s *h = attach_shared_db(db_path());
            if (h == nullptr) _exit(3);
            workload w(h, seed * 1000 + p);
            int rc = 0;
            for (uint64_t i = 0; i < ops; ++i) {
                if (!w.one_step()) rc = 4;  // counted in the root as well
            }
            _exit(mavrek_uninit(h) == 0 ? rc : 5);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        const child_end e = wait_child(pid);
        EXPECT_TRUE(e.ok()) << "a process ended with " << e.describe();
    }

    mavrek_handle_s *h = attach_shared_db(db_path());
    ASSERT_NE(h, nullptr);
    const app_root *root = root_of(h);
    EXPECT_EQ(root->ops_done, processes * ops);
    uint64_t blocks = 0;
    EXPECT_EQ(verify_shared_db(h, 0, &blocks), "");
    EXPECT_EQ(root->corruptions, 0u);
    mavrek_mallinfo_s mi{};
    mavrek_stats(h, &mi);
    std::printf("load: %llu operations done, %llu corruptions, %llu live blocks verified, highest footprint %d\n",
                static_cast<unsigned long long>(root->ops_done), static_cast<unsigned long long>(root->corruptions),
                static_cast<unsigned long long>(blocks), mi.usmblks);
    EXPECT_EQ(mavrek_uninit(h), 0);
    expect_nothing_held();
}

}  // namespace
}  // namespace mavrek::test
