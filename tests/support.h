// Shared test fixtures: a temporary directory, a trace capture, descriptor
// and tagged-allocation counts, and running a piece of a test in a child.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mavrek.h"
#include "platform/overflow_path.h"
#include "platform/sys.h"
#include "platform/tagged_alloc.h"

namespace mavrek::test {

struct message {
    int unit;
    int index;
    int level;
    std::string text;
};

// Collects every trace message while it is installed.
class trace_capture {
public:
    trace_capture() { mavrek_trace_set_sink(&sink, this); }
    ~trace_capture() { mavrek_trace_set_sink(nullptr, nullptr); }
    trace_capture(const trace_capture &) = delete;
    trace_capture &operator=(const trace_capture &) = delete;

    const std::vector<message> &all() const { return messages_; }
    void clear() { messages_.clear(); }
    // Indexes of the main unit's messages, in order.
    std::vector<int> main_indexes() const {
        std::vector<int> out;
        for (const auto &m : messages_)
            if (m.unit == MAVREK_UNIT_MAIN) out.push_back(m.index);
        return out;
    }
    // A failed open ends with message 100 (why, in plain words): the index
    // of the failing step's message before it, or -1 when the open did not
    // end so.
    int refusal() const {
        if (messages_.size() < 2 || messages_.back().unit != MAVREK_UNIT_MAIN || messages_.back().index != 100) {
            return -1;
        }
        return messages_.end()[-2].index;
    }
    bool has(int index, int unit = MAVREK_UNIT_MAIN) const { return find(index, unit) != nullptr; }
    const message *find(int index, int unit = MAVREK_UNIT_MAIN) const {
        for (const auto &m : messages_)
            if (m.unit == unit && m.index == index) return &m;
        return nullptr;
    }
    std::string text(int index, int unit = MAVREK_UNIT_MAIN) const {
        const message *m = find(index, unit);
        return m ? m->text : std::string("<no message ") + std::to_string(index) + ">";
    }

private:
    static void sink(void *arg, int unit, int index, int level, const char *text) {
        static_cast<trace_capture *>(arg)->messages_.push_back({unit, index, level, text});
    }
    std::vector<message> messages_;
};

// The process's open descriptors: all of them, or only its write watches
// (the library keeps one for the process's life from its first shared
// open on, which `open_fd_count` leaves out).
enum class descriptors { all_but_watches, watches };
inline int open_fd_count(descriptors which = descriptors::all_but_watches) {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (const dirent *e = readdir(d)) {
            char link[64] = {};
            const std::string path = std::string("/proc/self/fd/") + e->d_name;
            const bool watch = readlink(path.c_str(), link, sizeof link - 1) > 0 &&
                               std::strcmp(link, "anon_inode:[userfaultfd]") == 0;
            n += watch == (which == descriptors::watches) ? 1 : 0;
        }
        closedir(d);
    }
    return n;
}

// True when every page of [addr, addr + len) is mapped.
inline bool mapped(const void *addr, size_t len) {
    std::vector<unsigned char> vec((len + 4095) / 4096);
    return mincore(const_cast<void *>(addr), len, vec.data()) == 0;
}

inline uint64_t file_length(int fd) {
    struct stat st {};
    fstat(fd, &st);
    return static_cast<uint64_t>(st.st_size);
}

// A temporary directory removed with everything in it.
class temp_dir {
public:
    temp_dir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "mavrek-test-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~temp_dir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    std::string file(const std::string &name) const { return (path_ / name).string(); }
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Runs `body` in a forked child and returns its exit status (-1 when it
// did not exit normally).  The body's gtest failures make it exit 1.
inline int run_in_child(const std::function<void()> &body) {
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A temporary directory, a trace capture and leak counters; every test
// body sees a clean environment.
class db_test : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("KESDB_INIT_SIZE");
        unsetenv("DB_HUGETLB");
        fds_before_ = open_fd_count();
        tagged_before_ = platform::tagged_live_count();
    }
    void TearDown() override { platform::sys::clear_faults(); }

    // Nothing taken by the operations since SetUp is still held.
    void expect_nothing_held() const {
        EXPECT_EQ(open_fd_count(), fds_before_);
        EXPECT_LE(open_fd_count(descriptors::watches), 1);
        EXPECT_EQ(platform::tagged_live_count(), tagged_before_);
    }

    std::string db_path(const std::string &name = "db") const { return dir_.file(name); }

    temp_dir dir_;
    trace_capture trace_;
    int fds_before_ = 0;
    std::size_t tagged_before_ = 0;
};

// A database on the huge-page file system named by MAVREK_TEST_HUGETLBFS,
// in a directory of the test's own there (removed with everything in it):
// DB_HUGETLB=2 with 2 MiB pages, and with_overflow() puts its overflow file
// in the temporary directory.  Without a mount the test is skipped, or
// fails when MAVREK_REQUIRE_HUGETLBFS=1.
class hugetlb_test : public db_test {
protected:
    void SetUp() override {
        db_test::SetUp();
        const char *mount = std::getenv("MAVREK_TEST_HUGETLBFS");
        if (mount == nullptr || *mount == '\0') {
            const char *required = std::getenv("MAVREK_REQUIRE_HUGETLBFS");
            if (required != nullptr && std::strcmp(required, "1") == 0) {
                FAIL() << "MAVREK_TEST_HUGETLBFS is not set but huge-page tests are required";
            }
            GTEST_SKIP() << "no hugetlbfs mounted (run scripts/setup-hugetlbfs as root and export "
                            "MAVREK_TEST_HUGETLBFS)";
        }
        huge_dir_ = std::string(mount) + "/" + dir_.path().filename().string();
        ASSERT_EQ(mkdir(huge_dir_.c_str(), 0777), 0) << std::strerror(errno);
        setenv("DB_HUGETLB", "2", 1);
        setenv("VELTO_HUGEPAGE_SIZE", "2097152", 1);
        unsetenv(platform::overflow_path_variable);
    }
    void TearDown() override {
        if (!huge_dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(huge_dir_, ec);
        }
        unsetenv("DB_HUGETLB");
        unsetenv("VELTO_HUGEPAGE_SIZE");
        unsetenv(platform::overflow_path_variable);
        db_test::TearDown();
    }
    std::string huge_db(const std::string &name = "db") const { return huge_dir_ + "/" + name; }
    void with_overflow() { setenv(platform::overflow_path_variable, dir_.path().c_str(), 1); }
    std::string overflow_file(const std::string &name = "db") const { return dir_.file(name); }
    // Removes a database and its overflow file.
    void remove_huge_db(const std::string &name = "db") const {
        std::filesystem::remove(huge_db(name));
        std::filesystem::remove(overflow_file(name));
    }

    std::string huge_dir_;
};

}  // namespace mavrek::test
