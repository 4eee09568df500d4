// Databases on a huge-page file system, with and without an overflow file.
// They need a mounted hugetlbfs, named by MAVREK_TEST_HUGETLBFS.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/overflow_path.h"
#include "region/open.h"
#include "support.h"

namespace mavrek::test {
namespace {

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t S = 2 * MiB;  // DB_HUGETLB=2 with 2 MiB pages

TEST(HugetlbSize, RaisedToWholeHugePages) {
    struct {
        long mib, page;
        uint64_t size;
    } cases[] = {{64, 2097152, 64 * MiB}, {3, 1073741824, 1024 * MiB}, {3, 2097152, 4 * MiB},
                 {1, 4096, MiB},          {0, 2097152, 0},             {1, 0, 0},
                 {1, 3 * 1048576, 0},     {1, -2097152, 0}};
    for (auto c : cases) {
        EXPECT_EQ(region::hugetlb_part_size(c.mib, c.page), c.size) << c.mib << " MiB, pages of " << c.page;
    }
}

TEST(OverflowPath, DirectoryJoinedWithTheBaseName) {
    struct {
        const char *dir, *name, *path;  // path null: no overflow file
    } cases[] = {
        {"/ovf", "db", "/ovf/db"},  {"/ovf/", "db", "/ovf/db"}, {nullptr, "db", nullptr},
        {"", "db", nullptr},        {"/ovf", "", nullptr},      {"/ovf", ".", nullptr},
        {"/ovf", "..", nullptr},    {"/ovf", "a/b", nullptr},
        {"/a-directory-name-long-enough-that-the-overflow-path-cannot-fit-in-one-hundred-"
         "and-twenty-eight-bytes-at-all-whatever-the-base-name-is",
         "db", nullptr},
    };
    for (auto c : cases) {
        if (c.dir != nullptr) {
            setenv(platform::overflow_path_variable, c.dir, 1);
        } else {
            unsetenv(platform::overflow_path_variable);
        }
        char buffer[128] = "";
        char *r = platform::overflow_path_lookup(c.name, buffer, sizeof buffer);
        if (c.path == nullptr) {
            EXPECT_EQ(r, nullptr) << c.name;
        } else {
            ASSERT_EQ(r, buffer);
            EXPECT_STREQ(buffer, c.path);
        }
    }
    unsetenv(platform::overflow_path_variable);
}

// Settings that fail before any file is touched need no huge pages.
TEST(HugetlbSettings, MissingOrBadPageSizeFailsBeforeTouchingTheFile) {
    struct {
        const char *value;  // VELTO_HUGEPAGE_SIZE, null: unset
        int message;
    } cases[] = {{nullptr, 19}, {"0", 21}, {"huge", 21}, {"3000000", 21}};
    temp_dir dir;
    for (auto c : cases) {
        trace_capture trace;
        setenv("DB_HUGETLB", "2", 1);
        if (c.value != nullptr) {
            setenv("VELTO_HUGEPAGE_SIZE", c.value, 1);
        } else {
            unsetenv("VELTO_HUGEPAGE_SIZE");
        }
        int created = 7;
        EXPECT_EQ(mavrek_init2(dir.file("db").c_str(), &created, nullptr, 1, 0), nullptr);
        EXPECT_EQ(created, 0);
        EXPECT_EQ(trace.all().back().index, c.message);
        EXPECT_EQ(trace.text(c.message).find("VELTO_HUGEPAGE_SIZE") != std::string::npos, true);
        EXPECT_FALSE(std::filesystem::exists(dir.file("db")));
    }
    unsetenv("DB_HUGETLB");
    unsetenv("VELTO_HUGEPAGE_SIZE");
}

TEST(HugetlbSettings, NoPathMeansAnAnonymousRegion) {
    setenv("DB_HUGETLB", "2", 1);
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(nullptr, &created, nullptr, 1, 8192);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->state->hugetlb, 0);
    EXPECT_EQ(h->state->heap_len, 4096u);
    mavrek_uninit(h);
    unsetenv("DB_HUGETLB");
}

class Hugetlb : public db_test {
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
        // A directory of this test's own on the huge-page file system.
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
    std::string huge_db() const { return huge_dir_ + "/db"; }
    void with_overflow() { setenv(platform::overflow_path_variable, dir_.path().c_str(), 1); }
    std::string overflow_file() const { return dir_.file("db"); }
    mavrek_handle_s *open(int *created = nullptr, void *addr = nullptr) {
        int c = -1;
        mavrek_handle_s *h = mavrek_init2(huge_db().c_str(), created ? created : &c, addr, 1, 0);
        return h;
    }
    char *base(mavrek_handle_s *h) { return static_cast<char *>(h->header->base); }
    uint64_t length(mavrek_handle_s *h) { return static_cast<uint64_t>(static_cast<char *>(h->header->end) - base(h)); }
    std::string huge_dir_;
};

TEST_F(Hugetlb, NewDatabaseWithoutOverflowCannotGrow) {
    int created = 0;
    mavrek_handle_s *h = open(&created);
    ASSERT_NE(h, nullptr) << trace_.all().back().text;
    EXPECT_EQ(created, 1);
    EXPECT_EQ(length(h), S);
    EXPECT_EQ(h->state->hugetlb, 1);
    EXPECT_EQ(h->state->hugetlb_size, 0u);
    EXPECT_EQ(h->state->overflow_fd, -1);
    EXPECT_EQ(h->state->heap_len, S - 4096);
    EXPECT_EQ(static_cast<heap::mstate>(h->header->mspace)->seg.size, S - 96);
    EXPECT_EQ(trace_.main_indexes(), (std::vector<int>{18, 20, 22, 23}));
    EXPECT_EQ(trace_.text(22), "hugetlbfs db(" + huge_db() + ") size = 2097152\n");
    EXPECT_EQ(file_sbrk(h, 4096), MAVREK_SBRK_FAILED);
    EXPECT_TRUE(trace_.has(3));
    EXPECT_EQ(mavrek_uninit(h), 0);
    expect_nothing_held();
}

TEST_F(Hugetlb, NewDatabaseWithOverflowGrowsAndIsFoundAgain) {
    with_overflow();
    mode_t old = umask(022);
    int created = 0;
    mavrek_handle_s *h = open(&created);
    umask(old);
    ASSERT_NE(h, nullptr) << trace_.all().back().text;
    EXPECT_EQ(created, 1);
    EXPECT_EQ(length(h), S + 4096);
    EXPECT_EQ(h->state->hugetlb_size, S);
    EXPECT_EQ(h->state->overflow_len, 4096u);
    EXPECT_EQ(h->state->overflow_addr, base(h) + S);
    EXPECT_EQ(static_cast<heap::mstate>(h->header->mspace)->seg.size, S + 4096 - 96);
    struct stat st {};
    ASSERT_EQ(stat(overflow_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4096);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat(huge_db().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u);

    char *old_end = static_cast<char *>(h->header->end);
    ASSERT_EQ(file_sbrk(h, 0x10000), old_end);
    std::memcpy(old_end + 0x8000, "in the overflow", 16);
    std::memcpy(base(h) + 8192, "in huge pages", 14);
    void *b = base(h);
    ASSERT_EQ(mavrek_uninit(h), 0);
    expect_nothing_held();

    // Another process finds it all at the same base.
    EXPECT_EQ(run_in_child([&] {
                  int c = -1;
                  mavrek_handle_s *h2 = open(&c);
                  if (h2 == nullptr || c != 0 || h2->header->base != b) _exit(2);
                  if (std::strcmp(old_end + 0x8000, "in the overflow") != 0) _exit(3);
                  if (std::strcmp(static_cast<char *>(b) + 8192, "in huge pages") != 0) _exit(4);
                  if (h2->state->overflow_len != 4096u + 0x10000) _exit(5);
                  _exit(mavrek_uninit(h2));
              }),
              0);
}

TEST_F(Hugetlb, AChangedConfigurationIsRefused) {
    with_overflow();
    mavrek_handle_s *h = open();
    ASSERT_NE(h, nullptr);
    mavrek_uninit(h);
    unsetenv(platform::overflow_path_variable);
    trace_.clear();
    EXPECT_EQ(open(), nullptr);  // the overflow area has no location now
    EXPECT_EQ(trace_.text(36), "hugetlbfs db environment VELTO_KESDB_HUGETLBFS_OVERFLOW_PATH is not set");
    expect_nothing_held();

    ASSERT_EQ(unlink(huge_db().c_str()), 0);
    h = open();  // a database without overflow area
    ASSERT_NE(h, nullptr);
    mavrek_uninit(h);
    with_overflow();
    trace_.clear();
    EXPECT_EQ(open(), nullptr);
    EXPECT_TRUE(trace_.has(38));
    expect_nothing_held();
}

TEST_F(Hugetlb, ALargerHugePagePartThanRecordedIsRefused) {
    mavrek_handle_s *h = open();
    ASSERT_NE(h, nullptr);
    mavrek_uninit(h);
    setenv("DB_HUGETLB", "4", 1);
    trace_.clear();
    EXPECT_EQ(open(), nullptr);
    EXPECT_EQ(trace_.all().back().index, 2);
    expect_nothing_held();
}

TEST_F(Hugetlb, AShortenedOverflowFileIsRefused) {
    with_overflow();
    mavrek_handle_s *h = open();
    ASSERT_NE(h, nullptr);
    ASSERT_NE(file_sbrk(h, 0x10000), MAVREK_SBRK_FAILED);
    mavrek_uninit(h);
    ASSERT_EQ(truncate(overflow_file().c_str(), 4096), 0);
    trace_.clear();
    EXPECT_EQ(open(), nullptr);
    EXPECT_EQ(trace_.all().back().index, 38);
    expect_nothing_held();
}

TEST_F(Hugetlb, ATakenBaseIsNeverReplaced) {
    const uintptr_t x = 0x70000000;  // low enough for the sanitizer builds too
    mavrek_handle_s *h = open(nullptr, reinterpret_cast<void *>(x));
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(h->header), x);
    mavrek_uninit(h);
    void *mine = mmap(reinterpret_cast<void *>(x), 4096, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(mine, reinterpret_cast<void *>(x));
    std::memcpy(mine, "mine", 5);
    trace_.clear();
    EXPECT_EQ(open(), nullptr);
    EXPECT_EQ(trace_.all().back().index, 35);
    EXPECT_STREQ(static_cast<char *>(mine), "mine");
    munmap(mine, 4096);
    expect_nothing_held();
    // Once free, the recorded base is used again.
    h = open();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h->header), x);
    mavrek_uninit(h);
}

TEST_F(Hugetlb, RemapFollowsAnotherProcessGrowth) {
    with_overflow();
    mavrek_handle_s *h = open();
    ASSERT_NE(h, nullptr);
    char *old_end = static_cast<char *>(h->header->end);
    ASSERT_EQ(run_in_child([&] {
                  if (file_sbrk(h, 0x20000) != old_end) _exit(2);
                  std::memcpy(old_end + 0x1fff0, "child", 6);
              }),
              0);
    EXPECT_EQ(h->state->overflow_len, 4096u);
    mavrek_remap(h);
    EXPECT_EQ(h->state->overflow_len, 4096u + 0x20000);
    EXPECT_EQ(h->state->heap_len, S + 4096 + 0x20000 - 4096);
    EXPECT_STREQ(old_end + 0x1fff0, "child");
    mavrek_uninit(h);
}

TEST_F(Hugetlb, RelativePathUsesItsWholeNameAsBaseName) {
    with_overflow();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(huge_dir_.c_str()), 0);
    int created = 0;
    mavrek_handle_s *h = mavrek_init2("db", &created, nullptr, 1, 0);
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(std::filesystem::exists(overflow_file()));
    EXPECT_EQ(trace_.text(26), "hugetlbfs db overflow fname=" + overflow_file() + "\n");
    mavrek_uninit(h);
}

}  // namespace
}  // namespace mavrek::test
