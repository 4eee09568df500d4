// Databases on a huge-page file system, with and without an overflow file.
// They need a mounted hugetlbfs, named by MAVREK_TEST_HUGETLBFS.
#include <fcntl.h>
#include <pthread.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "heap_support.h"
#include "platform/overflow_path.h"
#include "random_pattern.h"
#include "read_only_calls.h"
#include "region/open.h"

namespace mavrek::test {
namespace {

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t S = 2 * MiB;  // DB_HUGETLB=2 with 2 MiB pages

// A regular file's bytes (through links), or none.
std::string contents(const std::string &path) {
    if (!std::filesystem::is_regular_file(path)) return {};
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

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
        EXPECT_EQ(trace.refusal(), c.message);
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

// A file off hugetlbfs keeps its length when it is mapped: a new database
// there used to die of SIGBUS inside mavrek_init2 at its first touch of
// the mapping.  The open runs in a child, so that such a death fails the
// case instead of the test program.
class HugetlbOffHugetlbfs : public db_test {};

TEST_F(HugetlbOffHugetlbfs, RefusedInsteadOfDyingOfSigbus) {
    struct statfs fs {};
    ASSERT_EQ(statfs(dir_.path().c_str(), &fs), 0);
    if (fs.f_type == static_cast<decltype(fs.f_type)>(HUGETLBFS_MAGIC)) GTEST_SKIP() << "temporary files on hugetlbfs";
    struct {
        const char *name;
        bool existing;  // a regular database of 4 MiB is there already
    } cases[] = {{"new file", false}, {"existing regular database", true}};
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = db_path(c.existing ? "regular" : "new");
        if (c.existing) {
            int created = 0;
            mavrek_handle_s *h = mavrek_init2(path.c_str(), &created, nullptr, 1, 4 * MiB);
            ASSERT_NE(h, nullptr);
            mavrek_uninit(h);
        }
        const std::string before = contents(path);
        EXPECT_EQ(run_in_child([&] {
                      setenv("DB_HUGETLB", "2", 1);
                      setenv("VELTO_HUGEPAGE_SIZE", "2097152", 1);
                      setenv(platform::overflow_path_variable, dir_.path().c_str(), 1);
                      trace_.clear();
                      int created = 7;
                      errno = 0;
                      EXPECT_EQ(mavrek_init2(path.c_str(), &created, nullptr, 1, 0), nullptr);
                      EXPECT_EQ(errno, EINVAL);
                      EXPECT_EQ(created, 0);
                      EXPECT_EQ(trace_.refusal(), 94);
                      EXPECT_EQ(trace_.text(94), "hugetlbfs db(" + path + ") is not on a hugetlbfs file system");
                      expect_nothing_held();
                  }),
                  0);
        EXPECT_EQ(std::filesystem::exists(path), c.existing);  // a refused creation makes no file
        EXPECT_EQ(contents(path), before);
        EXPECT_FALSE(std::filesystem::exists(dir_.file("db")));  // nor an overflow file
    }
}

// Each record that the open of a huge-page database compares with the heap
// state is compared, and only where it lies inside the range given.
class OverflowRecords : public heap_test {};

TEST_F(OverflowRecords, EachRecordTheStateNamesIsComparedInsideTheRangeOnly) {
    open(MiB);
    // Growth starts a second segment: the first one's record is stored at
    // its end, and what was left of its top goes to a bin.
    ASSERT_NE(alloc(MiB), nullptr);
    ASSERT_NE(m_->seg.next, nullptr);
    // A small bin's and a tree bin's first chunks and the dv, each after an
    // in-use chunk.
    void *small = alloc_chunk(48);
    alloc_chunk(32);
    void *tree = alloc_chunk(2048);
    alloc_chunk(32);
    release(small);
    release(tree);
    ASSERT_NE(m_->dv, nullptr);
    ASSERT_EQ(m_->treebins[compute_tree_index(2048)], tree_of(chunk_of(tree)));
    ASSERT_EQ(smallbin_at(m_, 6)->fd, chunk_of(small));
    malloc_segment *older = m_->seg.next;
    char *top_foot = top() + m_->topsize + 8;
    struct {
        const char *name;
        void *word;  // an 8-byte word the comparison reads
        const void *where;
        const void *judged_at;  // the word whose place decides whether the record is compared
    } cases[] = {
        {"top's head", &m_->top->head, m_->top, &m_->top->head},
        {"word after the top", top_foot, top_foot, top_foot},
        {"dv's head", &m_->dv->head, m_->dv, &m_->dv->head},
        {"small bin's first chunk's head", &chunk_of(small)->head, chunk_of(small), &chunk_of(small)->head},
        {"small bin's first chunk's back link", &chunk_of(small)->bk, chunk_of(small), &chunk_of(small)->head},
        {"tree bin root's head", &chunk_of(tree)->head, chunk_of(tree), &chunk_of(tree)->head},
        {"tree bin root's index", &tree_of(chunk_of(tree))->index, chunk_of(tree), &chunk_of(tree)->head},
        {"tree bin root's parent", &tree_of(chunk_of(tree))->parent, chunk_of(tree), &chunk_of(tree)->head},
        {"older segment's base", &older->base, older, older},
    };
    heap_ref h{};
    ASSERT_TRUE(try_heap_of(h_, m_, h));
    ASSERT_FALSE(records_within(h, h.lo, h.hi)) << records_within(h, h.lo, h.hi).what;
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t saved = 0;
        std::memcpy(&saved, c.word, 8);
        const uint64_t damaged = saved ^ CINUSE;  // in use, or a link, index or base off by 2
        std::memcpy(c.word, &damaged, 8);
        const auto at = reinterpret_cast<uintptr_t>(c.judged_at);
        const damage d = records_within(h, at, h.hi);
        EXPECT_EQ(d.where, c.where) << (d.what ? d.what : "no damage found");
        EXPECT_FALSE(records_within(h, h.lo, at)) << "judged outside the range";
        EXPECT_FALSE(records_within(h, at + 8, h.hi)) << "judged outside the range";
        std::memcpy(c.word, &saved, 8);
    }
}

class Hugetlb : public hugetlb_test {
protected:
    mavrek_handle_s *open(int *created = nullptr, void *addr = nullptr) {
        int c = -1;
        mavrek_handle_s *h = mavrek_init2(huge_db().c_str(), created ? created : &c, addr, 1, 0);
        return h;
    }
    // Another database of the same base name in another directory, with
    // its own overflow location when `own_overflow`.
    std::string other_db(bool own_overflow) {
        const std::string dir = huge_dir_ + "/other";
        std::filesystem::create_directory(dir);
        if (own_overflow) {
            std::filesystem::create_directory(dir_.file("other"));
            setenv(platform::overflow_path_variable, dir_.file("other").c_str(), 1);
        }
        return dir + "/db";
    }
    // Fills the huge-page part, allocates `block` bytes in the overflow
    // area, writes `data` at their end and returns where, then puts the
    // records that the open compares into the overflow area: the first
    // segment's record, the top, the dv, and the first chunks of a small
    // and a tree bin.
    char *fill_overflow(mavrek_handle_s *h, uint64_t block, const char *data) {
        auto *m = static_cast<heap::mstate>(h->header->mspace);
        auto chunk = [&](uint64_t size) { return mspace_malloc(h, m, size - 8); };
        // All of the first segment but a small top: the growth for the
        // block starts a new segment, and the first one's record is stored
        // at its end, in the overflow area.
        if (mspace_malloc(h, m, m->topsize - 64) == nullptr) return nullptr;
        char *big = static_cast<char *>(mspace_malloc(h, m, block));
        if (big == nullptr) return nullptr;
        char *at = big + block - 64;
        std::strcpy(at, data);
        void *small = chunk(48);
        chunk(32);
        void *for_dv = chunk(1024);
        chunk(32);
        void *tree = chunk(2048);
        chunk(32);
        mspace_free(h, m, small);
        mspace_free(h, m, tree);
        mspace_free(h, m, for_dv);
        mspace_malloc(h, m, 100);
        return at;
    }
    char *base(mavrek_handle_s *h) { return static_cast<char *>(h->header->base); }
    uint64_t length(mavrek_handle_s *h) { return static_cast<uint64_t>(static_cast<char *>(h->header->end) - base(h)); }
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

// Growth of the overflow file past the process's file size limit fails with
// EFBIG and message 123, SIGXFSZ left at its default (which would end the
// process), and the database stays as it was.
TEST_F(Hugetlb, OverflowGrowthPastTheFileSizeLimitFailsWithEfbig) {
    with_overflow();
    EXPECT_EQ(run_in_child([&] {
                  mavrek_handle_s *h = open();
                  ASSERT_NE(h, nullptr);
                  char *end = static_cast<char *>(h->header->end);
                  const rlimit limit{1 << 20, RLIM_INFINITY};
                  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
                  trace_.clear();
                  errno = 0;
                  EXPECT_EQ(file_sbrk(h, 4 << 20), MAVREK_SBRK_FAILED);
                  EXPECT_EQ(errno, EFBIG);
                  EXPECT_TRUE(trace_.has(123));
                  EXPECT_EQ(h->header->end, end);
                  EXPECT_EQ(file_sbrk(h, 0x10000), end) << "growth within the limit";
                  EXPECT_EQ(mavrek_uninit(h), 0);
              }),
              0);
}

// A private open of a huge-page database grows past its overflow area into
// its own memory and never resizes the overflow file.
TEST_F(Hugetlb, APrivateOpenGrowsWithoutResizingTheOverflowFile) {
    with_overflow();
    mavrek_handle_s *h = open();
    ASSERT_NE(h, nullptr) << trace_.all().back().text;
    ASSERT_EQ(mavrek_uninit(h), 0);
    struct stat before {};
    ASSERT_EQ(stat(overflow_file().c_str(), &before), 0);
    EXPECT_EQ(run_in_child([&] {
                  int c = -1;
                  mavrek_handle_s *p = mavrek_init2(huge_db().c_str(), &c, nullptr, MAVREK_MAP_PRIVATE, 0);
                  ASSERT_NE(p, nullptr);
                  char *end = static_cast<char *>(p->header->end);
                  ASSERT_EQ(file_sbrk(p, 0x20000), end);
                  std::memset(end, 5, 0x20000);  // anonymous memory past the overflow area
                  ASSERT_EQ(file_sbrk(p, -0x20000), end + 0x20000);
                  EXPECT_EQ(p->header->end, end);
                  EXPECT_EQ(mavrek_uninit(p), 0);
              }),
              0);
    struct stat after {};
    ASSERT_EQ(stat(overflow_file().c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    expect_nothing_held();
}

// Without an overflow file a shrink stops at the base, below the header
// page: a private open refuses it (EINVAL) and keeps its end, as a huge-page
// database does with every shrink it refuses.
TEST_F(Hugetlb, APrivateOpenRefusesAShrinkBelowTheHeaderPage) {
    mavrek_handle_s *h = open();
    ASSERT_NE(h, nullptr) << trace_.all().back().text;
    ASSERT_EQ(mavrek_uninit(h), 0);
    const int rc = run_in_child([&] {
        int c = -1;
        mavrek_handle_s *p = mavrek_init2(huge_db().c_str(), &c, nullptr, MAVREK_MAP_PRIVATE, 0);
        ASSERT_NE(p, nullptr);
        void *end = p->header->end;
        const uint64_t heap_len = p->state->heap_len;
        errno = 0;
        EXPECT_EQ(file_sbrk(p, -static_cast<intptr_t>(length(p))), end);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(p->header->end, end);
        EXPECT_EQ(p->state->heap_len, heap_len);
        void *b = file_malloc(p, 100000);
        EXPECT_NE(b, nullptr);
        file_free(p, b);
        EXPECT_TRUE(heap::check_heap(p).ok());
        EXPECT_EQ(mavrek_uninit(p), 0);
    });
    EXPECT_EQ(rc, 0);
    expect_nothing_held();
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
    EXPECT_EQ(trace_.refusal(), 2);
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
    EXPECT_EQ(trace_.refusal(), 38);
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
    EXPECT_EQ(trace_.refusal(), 35);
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

// The file system is the file's, not its directory's: a database path on
// hugetlbfs that links to a file elsewhere is refused too, a new one
// before the file that the link made is mapped.
TEST_F(Hugetlb, ADatabasePathLinkedOffHugetlbfsIsRefused) {
    const std::string target = dir_.file("elsewhere");
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "link to a regular database" : "dangling link");
        if (existing) {
            unsetenv("DB_HUGETLB");
            int created = 0;
            mavrek_handle_s *h = mavrek_init2(target.c_str(), &created, nullptr, 1, 4 * MiB);
            ASSERT_NE(h, nullptr);
            mavrek_uninit(h);
            setenv("DB_HUGETLB", "2", 1);
        }
        const std::string before = contents(target);
        if (symlink(target.c_str(), huge_db().c_str()) != 0 && errno == EINVAL) {
            GTEST_SKIP() << "this kernel's hugetlbfs takes no symbolic links";
        }
        ASSERT_TRUE(std::filesystem::is_symlink(huge_db()));
        EXPECT_EQ(run_in_child([&] {
                      trace_.clear();
                      errno = 0;
                      EXPECT_EQ(open(), nullptr);
                      EXPECT_EQ(errno, EINVAL);
                      EXPECT_EQ(trace_.refusal(), 94);
                      expect_nothing_held();
                  }),
                  0);
        EXPECT_EQ(contents(target), before);
        ASSERT_EQ(unlink(huge_db().c_str()), 0);
        std::filesystem::remove(target);
    }
}

// A second database of the same base name used to truncate the first
// one's overflow file, and with it the first database's data.
TEST_F(Hugetlb, ASecondDatabaseOfTheSameBaseNameLeavesTheFirstsOverflowFileAlone) {
    with_overflow();
    mavrek_handle_s *h = open();
    ASSERT_NE(h, nullptr);
    char *data = fill_overflow(h, 3 * MiB, "the first's data");
    ASSERT_NE(data, nullptr);
    ASSERT_GE(data, h->state->overflow_addr);
    ASSERT_EQ(mavrek_uninit(h), 0);
    const std::string before = contents(overflow_file());

    const std::string second = other_db(false);
    trace_.clear();
    int created = 7;
    errno = 0;
    EXPECT_EQ(mavrek_init2(second.c_str(), &created, nullptr, 1, 0), nullptr);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(trace_.text(95), "hugetlbfs db overflow file(" + overflow_file() +
                                   ") already exists; a new database does not take it over");
    expect_nothing_held();
    EXPECT_EQ(contents(overflow_file()), before);
    // The refused creation leaves no database file behind.
    EXPECT_FALSE(std::filesystem::exists(second));

    h = open(&created);
    ASSERT_NE(h, nullptr) << trace_.all().back().text;
    EXPECT_EQ(created, 0);
    EXPECT_STREQ(data, "the first's data");
    mavrek_uninit(h);
}

// A symbolic link planted at the overflow path made a creation truncate, or
// create, whatever file it names.
TEST_F(Hugetlb, ACreationNeverFollowsALinkAtTheOverflowPath) {
    with_overflow();
    const std::string target = dir_.file("target");
    for (bool target_exists : {true, false}) {
        SCOPED_TRACE(target_exists ? "link to a file" : "dangling link");
        if (target_exists) write_file(target, "anything the process may write");
        ASSERT_EQ(symlink(target.c_str(), overflow_file().c_str()), 0);
        trace_.clear();
        EXPECT_EQ(open(), nullptr);
        EXPECT_EQ(trace_.refusal(), 95);
        expect_nothing_held();
        if (target_exists) {
            EXPECT_EQ(contents(target), "anything the process may write");
        } else {
            EXPECT_FALSE(std::filesystem::exists(target));
        }
        EXPECT_TRUE(std::filesystem::is_symlink(overflow_file()));
        EXPECT_FALSE(std::filesystem::exists(huge_db())) << "the refused creation's file stays";
        ASSERT_EQ(unlink(overflow_file().c_str()), 0);
        std::filesystem::remove(target);
    }
}

// An existing database maps only its own overflow file: what stands at the
// overflow path instead is refused, and left as it is.
TEST_F(Hugetlb, AnExistingDatabaseRefusesAnOverflowFileThatIsNotItsOwn) {
    // The other database: one bigger block, so that its overflow file is
    // long enough and holds that block where this one has its records.
    with_overflow();
    const std::string other = other_db(true);
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(other.c_str(), &created, nullptr, 1, 0);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(fill_overflow(h, 3 * MiB + MiB / 2, "the other's data"), nullptr);
    mavrek_uninit(h);
    const std::string others_overflow = contents(dir_.file("other/db"));

    with_overflow();
    h = open();
    ASSERT_NE(h, nullptr);
    char *data = fill_overflow(h, 3 * MiB, "this one's data");
    ASSERT_NE(data, nullptr);
    auto *m = static_cast<heap::mstate>(h->header->mspace);
    const auto *overflow = static_cast<const char *>(h->state->overflow_addr);
    ASSERT_GE(reinterpret_cast<char *>(m->top), overflow);
    ASSERT_GE(reinterpret_cast<char *>(m->dv), overflow);
    const uint64_t overflow_len = h->state->overflow_len;
    ASSERT_GE(others_overflow.size(), overflow_len);
    EXPECT_TRUE(heap::check_heap(h).ok());
    mavrek_uninit(h);
    const std::string own = contents(overflow_file());
    const std::string kept = dir_.file("kept");
    write_file(kept, own);

    const std::string eloop = std::strerror(ELOOP);
    struct {
        const char *name;
        std::function<void()> put;  // puts something else at the overflow path
        int message;
        int error;
        std::string detail;  // part of the message's text
    } cases[] = {
        {"another database's overflow file", [&] { write_file(overflow_file(), others_overflow); }, 97, EINVAL,
         "does not match the database's heap: "},
        {"zeros of the right length", [&] { write_file(overflow_file(), std::string(overflow_len, '\0')); }, 97,
         EINVAL, "does not match the database's heap: "},
        {"symbolic link to its own contents",
         [&] { ASSERT_EQ(symlink(kept.c_str(), overflow_file().c_str()), 0); }, 40, ELOOP, "open failed:" + eloop},
        {"fifo", [&] { ASSERT_EQ(mkfifo(overflow_file().c_str(), 0600), 0); }, 96, EINVAL, "is not a regular file"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(overflow_file());
        c.put();
        const std::string standing = contents(overflow_file());
        trace_.clear();
        errno = 0;
        EXPECT_EQ(open(), nullptr);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(trace_.refusal(), c.message);
        EXPECT_NE(trace_.text(c.message).find("overflow file(" + overflow_file() + ") " + c.detail), std::string::npos)
            << trace_.text(c.message);
        expect_nothing_held();
        EXPECT_EQ(contents(overflow_file()), standing);
        EXPECT_EQ(contents(kept), own);
    }

    std::filesystem::remove(overflow_file());
    std::filesystem::copy_file(kept, overflow_file());
    h = open(&created);
    ASSERT_NE(h, nullptr) << trace_.all().back().text;
    EXPECT_STREQ(data, "this one's data");
    EXPECT_TRUE(heap::check_heap(h).ok());
    mavrek_uninit(h);
}

// Several processes creating one huge-page database at once used to lay a
// header each (every one said "created", and blocks changed under their
// owners) or to refuse the database another one was creating: one creates
// it exclusively, the others wait until its header is finished and open it.
TEST_F(Hugetlb, ProcessesCreatingOneDatabaseAtOnceOpenOneDatabase) {
    constexpr int most = 4;
    const struct {
        int processes;
        bool overflow;
    } configs[] = {{2, false}, {2, true}, {most, false}, {most, true}};
    const int rounds = 15;  // of each
    struct board {
        pthread_mutex_t heap_calls;  // the processes' own serialisation of their heap calls
        int allocated;               // processes past their allocation (or their failed open)
        struct {
            int opened, created, intact;
            void *block;
        } child[most];
    };
    auto *b = static_cast<board *>(
        mmap(nullptr, sizeof(board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(b, MAP_FAILED);
    int both_created = 0, refused = 0, changed = 0;
    for (int round = 0; round < 4 * rounds; ++round) {
        const int processes = configs[round / rounds].processes;
        if (configs[round / rounds].overflow) {
            with_overflow();
        } else {
            unsetenv(platform::overflow_path_variable);
        }
        std::memset(b, 0, sizeof *b);
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        pthread_mutex_init(&b->heap_calls, &attr);
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        std::fflush(nullptr);
        pid_t pids[most];
        for (int i = 0; i < processes; ++i) {
            pids[i] = fork();
            if (pids[i] != 0) continue;
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) != 0) _exit(2);  // all start at the pipe's close
            int created = 0;
            mavrek_handle_s *h = mavrek_init2(huge_db().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
            auto &me = b->child[i];
            me.opened = h != nullptr;
            me.created = created;
            const uint64_t seed = 100 * static_cast<uint64_t>(round) + static_cast<uint64_t>(i);
            if (h != nullptr) {
                pthread_mutex_lock(&b->heap_calls);
                mavrek_remap(h);
                me.block = file_malloc(h, 4000);
                if (me.block != nullptr) fill(me.block, 4000, seed);
                pthread_mutex_unlock(&b->heap_calls);
            }
            __atomic_add_fetch(&b->allocated, 1, __ATOMIC_SEQ_CST);
            // Until every process has opened and allocated (20 s at most).
            for (int waited = 0; __atomic_load_n(&b->allocated, __ATOMIC_SEQ_CST) < processes && waited < 20000;
                 ++waited) {
                usleep(1000);
            }
            me.intact = me.block != nullptr && first_difference(me.block, 4000, seed) == 4000;
            if (h != nullptr) mavrek_uninit(h);
            _exit(0);
        }
        close(go[0]);
        close(go[1]);
        for (int i = 0; i < processes; ++i) {
            int status = 0;
            waitpid(pids[i], &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
        int created = 0;
        std::size_t handed_out = 0;
        std::set<void *> blocks;
        for (int i = 0; i < processes; ++i) {
            const auto &c = b->child[i];
            created += c.created;
            refused += c.opened ? 0 : 1;
            changed += c.opened && !c.intact ? 1 : 0;
            if (c.block != nullptr) {
                ++handed_out;
                blocks.insert(c.block);
            }
        }
        both_created += created > 1 ? 1 : 0;
        EXPECT_EQ(created, 1) << "round " << round;
        EXPECT_EQ(blocks.size(), handed_out) << "round " << round << ": a block handed out twice";
        remove_huge_db();
    }
    EXPECT_EQ(both_created, 0) << "rounds in which more than one process created the database";
    EXPECT_EQ(refused, 0) << "opens refused";
    EXPECT_EQ(changed, 0) << "blocks changed under their owners";
    munmap(b, sizeof *b);
}

// A creation that fails after it made the overflow file used to leave that
// file behind: once the unfinished database file was removed, the next
// creation took the leftover for another database's (message 95) and
// refused to start.  The failed creation removes what it made.
TEST_F(Hugetlb, AFailedCreationLeavesNoOverflowFileBehind) {
    using platform::sys::call;
    const struct {
        const char *name;
        call which;
        unsigned long nth;
        int err;
        int message;  // the failing step's
    } cases[] = {
        {"the overflow file cannot be extended", call::ftruncate, 1, ENOSPC, 29},
        {"the overflow area cannot be mapped", call::mmap, 2, ENOMEM, 30},
        {"the overflow file cannot be looked at", call::fstat, 2, EIO, 44},
    };
    with_overflow();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        trace_.clear();
        platform::sys::inject_fault(c.which, c.nth, c.err);
        int created = 7;
        EXPECT_EQ(open(&created), nullptr);
        platform::sys::clear_faults();
        EXPECT_EQ(created, 0);
        EXPECT_EQ(trace_.refusal(), c.message);
        expect_nothing_held();
        EXPECT_FALSE(std::filesystem::exists(overflow_file()));
        // The database file goes too: the next open creates the database.
        EXPECT_FALSE(std::filesystem::exists(huge_db()));
        mavrek_handle_s *h = open(&created);
        ASSERT_NE(h, nullptr) << trace_.all().back().text;
        EXPECT_EQ(created, 1);
        EXPECT_EQ(mavrek_uninit(h), 0);
        remove_huge_db();
    }
}

// A heap call cut short by the death of the database's only user used to
// stay unrepaired at the next open of a huge-page database (it took no
// file lock, so no open knew it was alone): the open that has the database
// to itself repairs it, one beside another user's does not.
TEST_F(Hugetlb, AnOpenAloneRepairsAHeapCallCutShort) {
    with_overflow();
    mavrek_handle_s *h = open();
    ASSERT_NE(h, nullptr);
    void *kept = file_malloc(h, 3 * MiB);  // into the overflow area
    ASSERT_NE(kept, nullptr);
    fill(kept, 3 * MiB, 11);
    set_base_handle(h, kept);
    ASSERT_EQ(mavrek_uninit(h), 0);

    // Another user, until its pipe closes.
    int hold[2], held[2];
    ASSERT_EQ(pipe(hold), 0);
    ASSERT_EQ(pipe(held), 0);
    std::fflush(nullptr);
    const pid_t other = fork();
    if (other == 0) {
        close(hold[1]);
        mavrek_handle_s *o = open();
        char c = o != nullptr ? 'o' : 'x';
        if (write(held[1], &c, 1) != 1 || read(hold[0], &c, 1) != 0) _exit(2);
        _exit(o != nullptr && mavrek_uninit(o) == 0 ? 0 : 3);
    }
    close(hold[0]);
    close(held[1]);
    char c = 0;
    ASSERT_EQ(read(held[0], &c, 1), 1);
    ASSERT_EQ(c, 'o');
    h = open();
    ASSERT_NE(h, nullptr);
    heap::set_call_phase(h->header, heap::CALL_BUSY);  // as if a call was cut short
    ASSERT_EQ(mavrek_uninit(h), 0);
    trace_.clear();
    h = open();
    ASSERT_NE(h, nullptr) << trace_.all().back().text;
    EXPECT_FALSE(trace_.has(90)) << "repaired under another user's feet";
    EXPECT_NE(heap::call_phase(h->header), 0u);
    ASSERT_EQ(mavrek_uninit(h), 0);
    close(hold[1]);
    int status = 0;
    waitpid(other, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(held[0]);

    trace_.clear();
    h = open();
    ASSERT_NE(h, nullptr) << trace_.all().back().text;
    EXPECT_TRUE(trace_.has(90)) << "no repair at the open alone";
    EXPECT_EQ(heap::call_phase(h->header), 0u);
    EXPECT_TRUE(heap::check_heap(h).ok());
    EXPECT_EQ(first_difference(get_base_handle(h), 3 * MiB, 11), 3 * MiB);
    EXPECT_EQ(mavrek_uninit(h), 0);
    expect_nothing_held();
}

// An open while another process grows and trims the region used to be
// refused now and then: it read the header's end before a trim and the
// overflow file's length after it (message 38), or compared the heap
// records in the overflow area while the other process's calls changed
// them (message 97).  The trim shortens the file last, so the open looks
// again and finds them agreeing; the records are compared only by an open
// that is alone.
TEST_F(Hugetlb, AnOpenWhileAnotherProcessTrimsIsNotRefused) {
    with_overflow();
    mavrek_handle_s *h = open();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(mavrek_uninit(h), 0);
    int stop[2], started[2];
    ASSERT_EQ(pipe(stop), 0);
    ASSERT_EQ(pipe(started), 0);
    std::fflush(nullptr);
    const pid_t trimmer = fork();
    if (trimmer == 0) {
        close(stop[1]);
        mavrek_handle_s *t = open();
        if (t == nullptr || write(started[1], "s", 1) != 1) _exit(2);
        const int flags = fcntl(stop[0], F_GETFL);
        fcntl(stop[0], F_SETFL, flags | O_NONBLOCK);
        char c;
        while (read(stop[0], &c, 1) < 0 && errno == EAGAIN) {
            void *big = file_malloc(t, 3 * MiB);  // a growth, and a trim at its release
            if (big == nullptr) _exit(3);
            file_free(t, big);
        }
        _exit(mavrek_uninit(t) == 0 ? 0 : 4);
    }
    close(stop[0]);
    close(started[1]);
    char c;
    ASSERT_EQ(read(started[0], &c, 1), 1);
    close(started[0]);
    const int opens = 20000;
    int refused = 0;
    const int opener = run_in_child([&] {
        for (int i = 0; i < opens; ++i) {
            trace_capture t;
            mavrek_handle_s *o = open();
            if (o == nullptr) {
                ++refused;
                ADD_FAILURE() << "open " << i << " refused after message " << t.refusal();
                if (refused > 5) break;
                continue;
            }
            mavrek_uninit(o);
        }
    });
    close(stop[1]);
    int status = 0;
    waitpid(trimmer, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(opener, 0) << "some opens were refused";
}


// An overflow file shortened under a process that maps it: the calls that
// only read refuse instead of dying of SIGBUS on its missing pages.
TEST_F(Hugetlb, ReadOnlyCallsRefuseAShortenedOverflowFile) {
    with_overflow();
    const struct {
        const char *name;
        bool emptied;  // else one page short
    } cuts[] = {{"a page short", false}, {"emptied", true}};
    for (const read_only_call &call : read_only_calls) {
        for (const auto &c : cuts) {
            SCOPED_TRACE(std::string(call.name) + ", " + c.name);
            std::filesystem::remove(huge_db());
            std::filesystem::remove(overflow_file());
            const int rc = run_in_child([&] {
                mavrek_handle_s *h = open();
                ASSERT_NE(h, nullptr);
                ASSERT_NE(fill_overflow(h, 64 << 10, "data"), nullptr);
                // Blocks up to the overflow area's last page.
                const auto *m = static_cast<const heap::malloc_state *>(h->header->mspace);
                while (m->topsize > 1024 && file_malloc(h, 200) != nullptr) {
                }
                const uint64_t length = std::filesystem::file_size(overflow_file());
                ASSERT_GT(length, 4096u);
                ASSERT_EQ(truncate(overflow_file().c_str(), c.emptied ? 0 : static_cast<off_t>(length - 4096)), 0);
                trace_.clear();
                std::string violation;
                EXPECT_TRUE(call.refused(h, violation));
                if (call.logged_as != nullptr) {
                    EXPECT_EQ(trace_.text(107).rfind(std::string(call.logged_as) + " refused: the overflow file has", 0), 0u)
                        << trace_.text(107);
                } else {
                    EXPECT_EQ(violation.rfind("overflow file ends before this process's mapping", 0), 0u) << violation;
                }
                EXPECT_EQ(mavrek_uninit(h), 0);
            });
            EXPECT_EQ(rc, 0) << "the child did not end normally (SIGBUS?)";
        }
    }
}

// The program closed the overflow file's descriptor and a file of its own
// took the number: the close leaves that file open and as it was.
TEST_F(Hugetlb, CloseLeavesAFileThatTookTheOverflowDescriptor) {
    with_overflow();
    mavrek_handle_s *h = open();
    ASSERT_NE(h, nullptr);
    const int fd = h->state->overflow_fd;
    ASSERT_GE(fd, 0);
    const std::string own_path = dir_.file("own");
    write_file(own_path, "the program's own file");
    const int own = ::open(own_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(own, 0);
    ASSERT_EQ(dup2(own, fd), fd);
    ::close(own);
    trace_.clear();
    EXPECT_EQ(mavrek_uninit(h), 0);
    EXPECT_NE(trace_.text(108).find("the database's overflow file"), std::string::npos) << trace_.text(108);
    ASSERT_NE(fcntl(fd, F_GETFD), -1) << "the program's file was closed";
    char back[64] = {};
    EXPECT_EQ(pread(fd, back, sizeof back, 0), 22);
    EXPECT_STREQ(back, "the program's own file");
    ::close(fd);
    expect_nothing_held();
}

}  // namespace
}  // namespace mavrek::test
