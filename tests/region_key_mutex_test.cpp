// The key mutex in the header, shared by every process that maps the database.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "support.h"

namespace mavrek::test {
namespace {

class KeyMutex : public db_test {
protected:
    void SetUp() override {
        db_test::SetUp();
        int created = 0;
        h_ = mavrek_init2(db_path().c_str(), &created, nullptr, 1, 8192);
        ASSERT_NE(h_, nullptr);
        ASSERT_EQ(mavrek_init_key_mutex(h_), 0);
    }
    void TearDown() override {
        if (h_ != nullptr) mavrek_uninit(h_);
        db_test::TearDown();
    }
    // A second process with its own open of the same database.
    pid_t spawn(const std::function<void(mavrek_handle_s *)> &body, int ready_fd) {
        pid_t pid = fork();
        if (pid == 0) {
            mavrek_uninit(h_);  // drop the inherited mapping, open our own
            int created = 0;
            mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, 1, 0);
            if (h == nullptr) _exit(3);
            body(h);
            if (ready_fd >= 0 && write(ready_fd, "x", 1) != 1) _exit(4);
            _exit(0);
        }
        return pid;
    }
    mavrek_handle_s *h_ = nullptr;
};

// A copy of the file taken while the lock was held (a machine that crashed
// after writing its pages back looks the same): no live process can unlock
// it, and nobody has the copy open, so its first open resets the lock.
TEST_F(KeyMutex, CopyTakenWhileTheLockWasHeldOpensAndLocks) {
    ASSERT_EQ(mavrek_lock_key_mutex(h_), 0);
    mavrek_msync(h_);
    const std::string copy = dir_.file("copy");
    std::filesystem::copy_file(db_path(), copy);
    ASSERT_EQ(mavrek_unlock_key_mutex(h_), 0);
    mavrek_uninit(h_);
    h_ = nullptr;
    trace_.clear();
    // In a child with an alarm: a lock that never comes ends it.
    const int rc = run_in_child([&] {
        alarm(10);
        trace_capture t;
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(copy.c_str(), &created, nullptr, 1, 0);
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(t.has(91)) << "the stale lock was not reset";
        EXPECT_EQ(mavrek_lock_key_mutex(h), 0);
        EXPECT_EQ(mavrek_unlock_key_mutex(h), 0);
        mavrek_uninit(h);
    });
    EXPECT_EQ(rc, 0);
}

// A held lock is never reset while someone else has the database open.
TEST_F(KeyMutex, AHeldLockIsLeftAloneWhileTheDatabaseIsOpen) {
    ASSERT_EQ(mavrek_lock_key_mutex(h_), 0);
    const int rc = run_in_child([&] {
        mavrek_uninit(h_);  // drop the inherited open; the parent keeps its own
        trace_capture t;
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, 1, 0);
        ASSERT_NE(h, nullptr);
        EXPECT_FALSE(t.has(91));
        uint32_t lock_word;
        std::memcpy(&lock_word, &h->header->key_mutex, sizeof lock_word);
        EXPECT_NE(lock_word, 0u) << "the parent's lock was reset";
        mavrek_uninit(h);
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(mavrek_unlock_key_mutex(h_), 0);
}

TEST_F(KeyMutex, LockUnlockLockAgain) {
    EXPECT_EQ(mavrek_lock_key_mutex(h_), 0);
    EXPECT_EQ(mavrek_unlock_key_mutex(h_), 0);
    EXPECT_EQ(mavrek_lock_key_mutex(h_), 0);
    EXPECT_EQ(mavrek_unlock_key_mutex(h_), 0);
    EXPECT_TRUE(trace_.main_indexes() == std::vector<int>{43});
}

TEST_F(KeyMutex, SecondProcessBlocksUntilTheFirstUnlocks) {
    ASSERT_EQ(mavrek_lock_key_mutex(h_), 0);
    auto *flag = reinterpret_cast<volatile uint64_t *>(static_cast<char *>(h_->header->data_start) + 64);
    *flag = 0;
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = spawn(
        [&](mavrek_handle_s *h) {
            mavrek_lock_key_mutex(h);
            // Only after the parent's unlock: it set the flag first.
            if (*reinterpret_cast<volatile uint64_t *>(static_cast<char *>(h->header->data_start) + 64) != 1) _exit(5);
            mavrek_unlock_key_mutex(h);
        },
        done[1]);
    close(done[1]);
    // The child must still be waiting on the lock a while later.
    usleep(200 * 1000);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);
    *flag = 1;
    ASSERT_EQ(mavrek_unlock_key_mutex(h_), 0);
    char c;
    EXPECT_EQ(read(done[0], &c, 1), 1);
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(done[0]);
}

TEST_F(KeyMutex, HolderKilledWhileHoldingItHandsTheLockOver) {
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    pid_t pid = spawn(
        [&](mavrek_handle_s *h) {
            mavrek_lock_key_mutex(h);
            if (write(held[1], "x", 1) != 1) _exit(4);
            pause();
        },
        -1);
    close(held[1]);
    char c;
    ASSERT_EQ(read(held[0], &c, 1), 1);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    trace_.clear();
    EXPECT_EQ(mavrek_lock_key_mutex(h_), 0);
    // The new holder is told, at info level, what the takeover found.
    ASSERT_EQ(trace_.main_indexes(), std::vector<int>{89});
    EXPECT_EQ(trace_.all()[0].level, 6);
    EXPECT_EQ(trace_.text(89), "the previous holder of the key mutex died outside any heap call; nothing to repair");
    EXPECT_EQ(mavrek_unlock_key_mutex(h_), 0);
    EXPECT_EQ(mavrek_lock_key_mutex(h_), 0);  // consistent again
    EXPECT_EQ(mavrek_unlock_key_mutex(h_), 0);
    close(held[0]);
}

TEST_F(KeyMutex, UnlockByANonHolderEndsTheProcess) {
    EXPECT_DEATH(
        {
            mavrek_trace_set_sink(nullptr, nullptr);
            std::thread t([&] { mavrek_lock_key_mutex(h_); });
            t.join();
            mavrek_unlock_key_mutex(h_);
        },
        "pthread_mutex_unlock failed:1");  // EPERM
}

}  // namespace
}  // namespace mavrek::test
