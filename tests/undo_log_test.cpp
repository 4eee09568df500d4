// The micro undo log: transactions, crashes in the middle, and recovery.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "support.h"

namespace mavrek::test {
namespace {

class UndoLog : public db_test {
protected:
    void SetUp() override {
        db_test::SetUp();
        int created = 0;
        h_ = mavrek_init2(db_path().c_str(), &created, nullptr, 1, 0x10000);
        ASSERT_NE(h_, nullptr);
        attach();
    }
    void TearDown() override {
        if (h_ != nullptr) mavrek_uninit(h_);
        db_test::TearDown();
    }
    // The record and 100 words live in the database, after the header page.
    void attach() {
        char *data = static_cast<char *>(h_->header->data_start);
        log_ = reinterpret_cast<micro_vista_log_s *>(data);
        words_ = reinterpret_cast<uint64_t *>(data + 2048);
        mavrek_set_micro_vista(h_, log_);
    }
    mavrek_handle_s *h_ = nullptr;
    micro_vista_log_s *log_ = nullptr;
    uint64_t *words_ = nullptr;
};

TEST_F(UndoLog, InitWritesMagicAndCount) {
    EXPECT_EQ(micro_vista_init(h_), log_);
    EXPECT_EQ(log_->magic, MICRO_VISTA_MAGIC);
    EXPECT_EQ(log_->count, 0);
    EXPECT_EQ(micro_vista_is_transaction_pending(log_), 0);
    EXPECT_EQ(micro_vista_is_transaction_pending(nullptr), 0);
}

TEST_F(UndoLog, EndedTransactionIsNotRolledBack) {
    micro_vista_init(h_);
    words_[0] = 1;
    micro_vista_begin_transaction(h_);
    micro_vista_log_store(h_, &words_[0]);
    words_[0] = 2;
    EXPECT_EQ(micro_vista_is_transaction_pending(log_), 1);
    micro_vista_end_transaction(h_);
    EXPECT_EQ(log_->count, 0);
    micro_vista_check_log(log_);
    EXPECT_EQ(words_[0], 2u);
    EXPECT_TRUE(trace_.all().size() == 1);  // only the open's own message
}

TEST_F(UndoLog, MissingHandleOrRecordIsIgnoredWhenLoggingAndEnding) {
    uint64_t w = 5;
    micro_vista_log_store(nullptr, &w);
    micro_vista_end_transaction(nullptr);
    micro_vista_check_log(nullptr);
    mavrek_set_micro_vista(h_, nullptr);
    micro_vista_log_store(h_, &w);
    micro_vista_end_transaction(h_);
    EXPECT_EQ(w, 5u);
}

TEST_F(UndoLog, InitOnAPendingRecordDiscardsItsEntries) {
    micro_vista_init(h_);
    words_[0] = 1;
    micro_vista_log_store(h_, &words_[0]);
    words_[0] = 2;
    micro_vista_init(h_);
    EXPECT_EQ(log_->count, 0);
    EXPECT_EQ(log_->entry[0].address, &words_[0]);  // stale, never restored
    micro_vista_check_log(log_);
    EXPECT_EQ(words_[0], 2u);
}

// A transaction cut short by SIGKILL in a child, recovered by the parent
// after reopening the database.
struct crash_case {
    const char *name;
    std::vector<int> words;  // the words stored, in order (repeats allowed)
    int begin_at;            // an extra begin_transaction before this store
    friend void PrintTo(const crash_case &c, std::ostream *os) { *os << c.name; }
};

class UndoCrash : public UndoLog, public ::testing::WithParamInterface<crash_case> {};

TEST_P(UndoCrash, RecoveryRestoresEveryWord) {
    const crash_case &c = GetParam();
    micro_vista_init(h_);
    for (int i = 0; i < 100; ++i) words_[i] = 1000 + static_cast<uint64_t>(i);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        micro_vista_begin_transaction(h_);
        for (size_t k = 0; k < c.words.size(); ++k) {
            if (static_cast<int>(k) == c.begin_at) micro_vista_begin_transaction(h_);
            micro_vista_log_store(h_, &words_[c.words[k]]);
            words_[c.words[k]] = 7000 + k;
        }
        if (write(ready[1], "x", 1) != 1) _exit(2);
        pause();  // killed mid-transaction
    }
    close(ready[1]);
    char x;
    ASSERT_EQ(read(ready[0], &x, 1), 1);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(ready[0]);
    // The child's stores are in the shared file; reopen and recover.
    ASSERT_EQ(mavrek_uninit(h_), 0);
    int created = 0;
    h_ = mavrek_init2(db_path().c_str(), &created, nullptr, 1, 0);
    ASSERT_NE(h_, nullptr);
    attach();
    EXPECT_EQ(micro_vista_is_transaction_pending(log_), 1);
    micro_vista_check_log(log_);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(words_[i], 1000u + static_cast<uint64_t>(i)) << i;
    EXPECT_EQ(log_->count, 0);
    EXPECT_EQ(trace_.text(4, MAVREK_UNIT_UNDO),
              "Micro Vista applying undo log with size " + std::to_string(c.words.size()) + " ");
    // The newest entry comes first, with the value its word had when logged.
    const int last = c.words.back();
    size_t saved = 1000 + static_cast<size_t>(last);
    for (size_t k = 0; k + 1 < c.words.size(); ++k) {
        if (c.words[k] == last) saved = 7000 + k;
    }
    char want[100];
    snprintf(want, sizeof want, "Micro-Vista Recovery: reverting %p = 0x%zx", static_cast<void *>(&words_[last]),
             saved);
    EXPECT_EQ(trace_.text(5, MAVREK_UNIT_UNDO), want);
}

std::vector<int> range(int n) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.push_back(i);
    return v;
}

INSTANTIATE_TEST_SUITE_P(Transactions, UndoCrash,
                         ::testing::Values(crash_case{"one_word", {3}, -1}, crash_case{"full_log", range(64), -1},
                                           crash_case{"word_logged_twice", {5, 6, 5}, -1},
                                           crash_case{"begin_in_the_middle", {1, 2, 3, 4}, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

// Runs `body` in a child that stops first and is then single-stepped by
// this process to its end, `observe` called after every instruction.
void run_stepped(const std::function<void()> &body, const std::function<void()> &observe) {
    const pid_t pid = fork();
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    while (WIFSTOPPED(status)) {
        observe();
        ptrace(PTRACE_SINGLESTEP, pid, nullptr, nullptr);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Words 0 and 1 hold 1 and 10 before the transaction; a child logs and
// stores, or recovers a log of three stores.  A kill after any of its
// instructions leaves the record and the words as they are then, in the
// shared file: each such state, put back in place, is recovered to the
// words from before the transaction.
TEST_F(UndoLog, KilledAfterAnyInstructionOfLoggingOrRecoveryTheWordsComeBack) {
    struct {
        const char *name;
        bool three_logged;  // else one store is logged before the child runs
        void (*child)(mavrek_handle_s *h, micro_vista_log_s *log, uint64_t *w);
    } cases[] = {{"logging", false,
                  [](mavrek_handle_s *h, micro_vista_log_s *, uint64_t *w) {
                      micro_vista_log_store(h, &w[1]);
                      w[1] = 20;
                      micro_vista_log_store(h, &w[0]);
                      w[0] = 3;
                  }},
                 {"recovery", true, [](mavrek_handle_s *, micro_vista_log_s *log, uint64_t *) { micro_vista_check_log(log); }}};
    using state = std::vector<unsigned char>;  // the record, then words 0 and 1
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        micro_vista_init(h_);
        words_[0] = 1;
        words_[1] = 10;
        micro_vista_log_store(h_, &words_[0]);
        words_[0] = 2;
        if (c.three_logged) {
            micro_vista_log_store(h_, &words_[1]);
            words_[1] = 20;
            micro_vista_log_store(h_, &words_[0]);
            words_[0] = 3;
        }
        auto now = [&] {
            state s(sizeof *log_ + 2 * sizeof *words_);
            std::memcpy(s.data(), log_, sizeof *log_);
            std::memcpy(s.data() + sizeof *log_, words_, 2 * sizeof *words_);
            return s;
        };
        std::vector<state> states;
        run_stepped([&] { c.child(h_, log_, words_); },
                    [&] {
                        if (states.empty() || states.back() != now()) states.push_back(now());
                    });
        states.push_back(now());
        ASSERT_GE(states.size(), 3u);
        // Recovery of a damaged log ends the process: each runs in a child.
        for (size_t i = 0; i < states.size(); ++i) {
            EXPECT_EQ(run_in_child([&] {
                          std::memcpy(log_, states[i].data(), sizeof *log_);
                          std::memcpy(words_, states[i].data() + sizeof *log_, 2 * sizeof *words_);
                          micro_vista_check_log(log_);
                          EXPECT_EQ(words_[0], 1u);
                          EXPECT_EQ(words_[1], 10u);
                          EXPECT_EQ(log_->count, 0);
                      }),
                      0)
                << "state " << i << " of " << states.size();
        }
    }
}

TEST_F(UndoLog, The65thStoreEndsTheProcess) {
    micro_vista_init(h_);
    for (int i = 0; i < 64; ++i) micro_vista_log_store(h_, &words_[i]);
    EXPECT_EQ(log_->count, 64);
    EXPECT_DEATH(
        {
            mavrek_trace_set_sink(nullptr, nullptr);
            micro_vista_log_store(h_, &words_[64]);
        },
        "Log size 64 exceeded in Micro Vista");
}

TEST_F(UndoLog, DamagedRecordsEndTheProcess) {
    struct {
        const char *name;
        uint64_t magic;
        int32_t count;
        bool recover;  // else: log a store
    } cases[] = {{"recover_without_magic", 0, 1, true},
                 {"recover_count_above_64", MICRO_VISTA_MAGIC, 65, true},
                 {"store_count_above_64", MICRO_VISTA_MAGIC, 1000, false},
                 {"store_negative_count", MICRO_VISTA_MAGIC, -1, false}};
    for (auto c : cases) {
        log_->magic = c.magic;
        log_->count = c.count;
        EXPECT_DEATH(
            {
                mavrek_trace_set_sink(nullptr, nullptr);
                if (c.recover) {
                    micro_vista_check_log(log_);
                } else {
                    micro_vista_log_store(h_, &words_[0]);
                }
            },
            "Invalid Micro Vista instance")
            << c.name;
    }
}

// Both sides of every bound of a log record: its count (-1, 0, 64, 65) and
// where an entry's address may lie (the region's first and last words, the
// words right outside it, a word that runs past its end, a misaligned word
// inside).  The checker reports exactly the records recovery refuses or
// must not apply; recovery applies the rest (a negative count is cleared
// without writing anything back) and ends the process, with its message,
// on a count above 64 or an address outside; logging a store takes every
// address inside and ends the process on one outside.
struct undo_bound {
    const char *name;
    int32_t count;  // entries: words_[0 .. count) unless `address` is given
    uint64_t *(*address)(mavrek_handle_s *h);  // entry 0's address, or null
    bool violation;    // the checker reports the record
    const char *ends;  // recovery ends the process with this message, or null
};
void PrintTo(const undo_bound &b, std::ostream *os) { *os << b.name; }

char *region_end(mavrek_handle_s *h) { return static_cast<char *>(h->header->base) + h->state->heap_len + 4096; }

const undo_bound undo_bounds[] = {
    {"CountNegative", -1, nullptr, true, nullptr},
    {"CountZero", 0, nullptr, false, nullptr},
    {"CountFull", 64, nullptr, false, nullptr},
    {"CountOnePastFull", 65, nullptr, true, "Invalid Micro Vista instance"},
    {"AddressTheRegionsFirstWord", 1, [](mavrek_handle_s *h) { return static_cast<uint64_t *>(h->header->base); }, false,
     nullptr},
    {"AddressTheWordBeforeTheRegion", 1,
     [](mavrek_handle_s *h) { return static_cast<uint64_t *>(h->header->base) - 1; }, true, "outside every open database"},
    {"AddressTheRegionsLastWord", 1,
     [](mavrek_handle_s *h) { return reinterpret_cast<uint64_t *>(region_end(h) - 8); }, false, nullptr},
    {"AddressAWordRunningPastTheEnd", 1,
     [](mavrek_handle_s *h) { return reinterpret_cast<uint64_t *>(region_end(h) - 7); }, true,
     "outside every open database"},
    {"AddressTheWordAfterTheRegion", 1, [](mavrek_handle_s *h) { return reinterpret_cast<uint64_t *>(region_end(h)); },
     true, "outside every open database"},
    {"AddressMisalignedInside", 1,
     [](mavrek_handle_s *h) { return reinterpret_cast<uint64_t *>(static_cast<char *>(h->header->data_start) + 2048 + 3); },
     false, nullptr},
};

class UndoBound : public UndoLog, public ::testing::WithParamInterface<undo_bound> {};

TEST_P(UndoBound, TheCheckerAndRecoveryAgreeOnEveryBound) {
    const undo_bound &b = GetParam();
    micro_vista_init(h_);
    for (int i = 0; i < 100; ++i) words_[i] = 1000 + i;
    for (int i = 0; i < 64; ++i) log_->entry[i] = {&words_[i], static_cast<uint64_t>(i)};  // what recovery writes back
    uint64_t *edge = b.address != nullptr ? b.address(h_) : nullptr;
    // A word inside keeps its value: recovery writes back what it holds.
    // One outside is never read (nothing may be mapped there).
    uint64_t kept = 0;
    if (edge != nullptr) {
        if (!b.violation) std::memcpy(&kept, edge, sizeof kept);
        log_->entry[0] = {edge, kept};
    }
    log_->count = b.count;
    EXPECT_EQ(mavrek_check(h_, MAVREK_CHECK_UNDO, nullptr, nullptr) != 0, b.violation);
    if (b.ends != nullptr) {
        EXPECT_DEATH(
            {
                mavrek_trace_set_sink(nullptr, nullptr);
                micro_vista_check_log(log_);
            },
            b.ends);
    } else {
        micro_vista_check_log(log_);
        EXPECT_EQ(log_->count, 0);
        const int32_t applied = edge != nullptr ? 0 : std::max(b.count, 0);
        for (int i = 0; i < 64; ++i) {
            EXPECT_EQ(words_[i], static_cast<uint64_t>(i < applied ? i : 1000 + i)) << i;
        }
        if (edge != nullptr) {
            uint64_t now = 0;
            std::memcpy(&now, edge, sizeof now);
            EXPECT_EQ(now, kept);
        }
    }
    // Logging a store at the address: taken inside, the end of the process outside.
    if (edge != nullptr) {
        micro_vista_init(h_);
        if (b.violation) {
            EXPECT_DEATH(
                {
                    mavrek_trace_set_sink(nullptr, nullptr);
                    micro_vista_log_store(h_, edge);
                },
                "is outside the database");
        } else {
            micro_vista_log_store(h_, edge);
            EXPECT_EQ(log_->count, 1);
            EXPECT_EQ(log_->entry[0].address, edge);
            micro_vista_end_transaction(h_);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Bounds, UndoBound, ::testing::ValuesIn(undo_bounds),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(UndoLogDeathTest, InitWithoutHandleOrRecord) {
    // A null handle is refused (errno EINVAL); a handle without its log is
    // a damaged open.
    errno = 0;
    EXPECT_EQ(micro_vista_init(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    mavrek_handle_s empty{};
    EXPECT_DEATH(micro_vista_init(&empty), "Failed to init Micro Vista");
}

TEST_F(UndoLog, NegativeCountIsClearedWithoutWritingBack) {
    micro_vista_init(h_);
    log_->count = -3;
    words_[0] = 9;
    micro_vista_check_log(log_);
    EXPECT_EQ(log_->count, 0);
    EXPECT_EQ(words_[0], 9u);
}

}  // namespace
}  // namespace mavrek::test
