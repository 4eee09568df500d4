// Several processes on one database at once, serialised by the key mutex:
// each allocates patterned blocks, records them in the table kept in the
// database, frees blocks that any process made (checking their pattern
// first), and grows and shrinks the region, which the others catch up with
// after taking the lock.  Afterwards the heap checker passes and every
// block in the table holds its pattern.  MAVREK_LOAD_PROCESSES,
// MAVREK_LOAD_OPS and MAVREK_LOAD_SEED change the run.
#include <poll.h>
#include <unistd.h>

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

// Processes opening and closing the database again and again while others
// grow and trim it under the key mutex: the file's length and the header's
// end move all the time, and every open still succeeds.
TEST_F(ReliabilityLoad, OpensDuringOtherProcessesGrowthAndTrimsAllSucceed) {
    const uint64_t opens = env_u64("MAVREK_LOAD_OPENS", 300);
    ASSERT_TRUE(create_shared_db(db_path()));
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    std::fflush(nullptr);
    std::vector<pid_t> growers;
    for (int g = 0; g < 4; ++g) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(stop[1]);
            mavrek_handle_s *h = attach_shared_db(db_path());
            if (h == nullptr) _exit(3);
            rng r(100 + g);
            for (;;) {
                pollfd p{stop[0], POLLIN, 0};
                if (poll(&p, 1, 0) > 0) break;
                mavrek_lock_key_mutex(h);
                mavrek_remap(h);
                void *b = file_malloc(h, (2 << 20) + r.below(4 << 20));  // grows the region
                file_free(h, b);                                      // and trims it back
                mavrek_unlock_key_mutex(h);
            }
            _exit(mavrek_uninit(h) == 0 ? 0 : 5);
        }
        growers.push_back(pid);
    }
    close(stop[0]);
    std::vector<pid_t> openers;
    for (int o = 0; o < 24; ++o) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(stop[1]);
            int refused = 0;
            for (uint64_t i = 0; i < opens; ++i) {
                int created = 0;
                mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
                if (h == nullptr) {
                    ++refused;
                    continue;
                }
                mavrek_uninit(h);
            }
            _exit(refused == 0 ? 0 : 10 + (refused > 99 ? 99 : refused));
        }
        openers.push_back(pid);
    }
    for (pid_t pid : openers) {
        const child_end e = wait_child(pid);
        EXPECT_TRUE(e.ok()) << "an opener ended with " << e.describe() << " (10 + the opens refused)";
    }
    ASSERT_EQ(write(stop[1], "s", 1), 1);
    close(stop[1]);
    for (pid_t pid : growers) EXPECT_TRUE(wait_child(pid).ok());
    mavrek_handle_s *h = attach_shared_db(db_path());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(verify_shared_db(h, 0), "");
    EXPECT_EQ(mavrek_uninit(h), 0);
}

}  // namespace
}  // namespace mavrek::test
