// Private opens: the process's writes, growth and trims stay in its own
// memory and the file never changes; a file the process may not write (its
// mode, a read-only mount) still opens privately; memory a private or
// anonymous region frees goes back to the system.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/sys.h"
#include "reliability_support.h"

namespace mavrek::test {
namespace {

using namespace rel;
using platform::sys::call;
using platform::sys::calls_made;

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A shared database with one block of a known pattern, closed; its base.
void *make_database(const std::string &path, uint64_t seed, void **block) {
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(path.c_str(), &created, nullptr, MAVREK_MAP_SHARED, 1 << 20);
    if (h == nullptr) return nullptr;
    *block = file_malloc(h, 4000);
    fill(*block, 4000, seed);
    set_base_handle(h, *block);
    void *base = h->header;
    mavrek_uninit(h);
    return base;
}

class RegionPrivate : public db_test {};

// Growth past the file, page release, trims and consolidation: nothing of
// it reaches the file, whose bytes and length stay what they were.
TEST_F(RegionPrivate, APrivateOpenNeverChangesTheFile) {
    const child_end e = in_child([&] {
        void *block = nullptr;
        if (make_database(db_path(), 7, &block) == nullptr) return 3;
        const std::string before = slurp(db_path());
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_PRIVATE, 0);
        if (h == nullptr) return 4;
        EXPECT_EQ(first_difference(get_base_handle(h), 4000, 7), 4000u);
        const unsigned long resizes = calls_made(call::ftruncate) + calls_made(call::fallocate);
        std::vector<void *> big;
        for (int i = 0; i < 6; ++i) {
            void *p = file_malloc(h, 6 << 20);
            if (p == nullptr) return 5;
            fill(p, 6 << 20, 100 + i);
            big.push_back(p);
        }
        for (std::size_t i = 0; i < big.size(); i += 2) file_free(h, big[i]);  // page release
        for (std::size_t i = 0; i < big.size(); i += 2) big[i] = file_malloc(h, 6 << 20);
        for (void *p : big) file_free(h, p);  // the top trims back
        mavrek_consolidate(h);
        EXPECT_EQ(calls_made(call::ftruncate) + calls_made(call::fallocate), resizes);
        EXPECT_EQ(heap_problem(h), "");
        EXPECT_EQ(mavrek_uninit(h), 0);
        EXPECT_EQ(slurp(db_path()), before) << "the file changed";
        return 0;
    });
    EXPECT_TRUE(e.ok()) << e.describe();
}

// A child forked from a process with a private open frees blocks and
// trims: the parent's blocks, in the file's pages and past them, stay
// whole (the child once shrank the file under the parent's mapping).
TEST_F(RegionPrivate, AForkedChildOfAPrivateOpenCannotHurtTheParent) {
    const child_end e = in_child([&] {
        void *block = nullptr;
        if (make_database(db_path(), 7, &block) == nullptr) return 3;
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_PRIVATE, 0);
        if (h == nullptr) return 4;
        void *grown = file_malloc(h, 4 << 20);
        void *last = file_malloc(h, 8 << 20);
        if (grown == nullptr || last == nullptr) return 5;
        fill(grown, 4 << 20, 11);
        const child_end c = in_child([&] {
            file_free(h, last);
            file_free(h, grown);
            mavrek_consolidate(h);
            return heap_problem(h).empty() ? 0 : 1;
        });
        EXPECT_TRUE(c.ok()) << "the forked child: " << c.describe();
        EXPECT_EQ(first_difference(grown, 4 << 20, 11), uint64_t{4} << 20);
        EXPECT_EQ(first_difference(get_base_handle(h), 4000, 7), 4000u);
        EXPECT_EQ(heap_problem(h), "");
        return mavrek_uninit(h) == 0 ? 0 : 6;
    });
    EXPECT_TRUE(e.ok()) << e.describe();
}

// A file the process may not write: a private open reads it (and works in
// its own memory), a shared one is refused with the system's reason.
TEST_F(RegionPrivate, AFileThatMayNotBeWrittenOpensPrivately) {
    const bool required = env_u64("MAVREK_REQUIRE_ROOT_MOUNTS", 0) == 1;
    if (geteuid() != 0) {
        if (required) FAIL() << "needs root (MAVREK_REQUIRE_ROOT_MOUNTS=1)";
        GTEST_SKIP() << "needs root: another user and a read-only mount";
    }
    void *block = nullptr;
    ASSERT_NE(make_database(db_path(), 9, &block), nullptr);
    ASSERT_EQ(chmod(db_path().c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    const std::string ro = dir_.file("ro");
    std::filesystem::create_directory(ro);
    struct {
        const char *name;
        int expect_errno;
        // Makes the database unwritable for this process; false when it cannot.
        bool (*arrange)(const std::string &dir, const std::string &ro);
        bool on_mount;
    } cases[] = {
        {"mode 0444 for another user", EACCES,
         [](const std::string &, const std::string &) {
             return setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0;
         },
         false},
        {"read-only mount", EROFS,
         [](const std::string &dir, const std::string &ro) {
             return unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    mount(dir.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                    mount(nullptr, ro.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
         },
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.on_mount ? ro + "/db" : db_path();
        const child_end e = in_child([&] {
            if (!c.arrange(dir_.path().string(), ro)) return 3;
            int created = 0;
            errno = 0;
            EXPECT_EQ(mavrek_init2(path.c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0), nullptr);
            EXPECT_EQ(errno, c.expect_errno);
            mavrek_handle_s *h = mavrek_init2(path.c_str(), &created, nullptr, MAVREK_MAP_PRIVATE, 0);
            if (h == nullptr) return 4;
            EXPECT_EQ(created, 0);
            EXPECT_EQ(first_difference(get_base_handle(h), 4000, 9), 4000u);
            void *p = file_malloc(h, 3 << 20);  // growth in its own memory
            if (p == nullptr) return 5;
            fill(p, 3 << 20, 10);
            file_free(h, p);
            EXPECT_EQ(heap_problem(h), "");
            return mavrek_uninit(h) == 0 ? 0 : 6;
        });
        EXPECT_TRUE(e.ok()) << e.describe();
    }
}

uint64_t resident_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
    }
    return 0;
}

// Seven of eight 32 MiB blocks freed in the middle of the heap: their pages
// go back to the system on private and anonymous regions too.
TEST_F(RegionPrivate, FreedPagesOfPrivateAndAnonymousRegionsGoBack) {
    struct {
        const char *name;
        bool file;
    } cases[] = {{"anonymous", false}, {"private file", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const child_end e = in_child([&] {
            void *block = nullptr;
            if (c.file && make_database(db_path(), 3, &block) == nullptr) return 3;
            int created = 0;
            mavrek_handle_s *h = mavrek_init2(c.file ? db_path().c_str() : nullptr, &created,
                                              c.file ? nullptr : reinterpret_cast<void *>(0x300000000000),
                                              MAVREK_MAP_PRIVATE, 1 << 20);
            if (h == nullptr) return 4;
            constexpr uint64_t size = 32 << 20;
            std::vector<void *> blocks;
            for (int i = 0; i < 8; ++i) {
                void *p = file_malloc(h, size);
                if (p == nullptr) return 5;
                std::memset(p, 1, size);
                blocks.push_back(p);
            }
            const uint64_t full = resident_kib();
            for (int i = 0; i < 7; ++i) file_free(h, blocks[i]);  // the last keeps them off the top
            const uint64_t after = resident_kib();
            const uint64_t freed_kib = 7 * size / 1024;
            EXPECT_LT(after + freed_kib * 9 / 10, full) << full << " KiB resident before, " << after << " after";
            EXPECT_EQ(heap_problem(h), "");
            return mavrek_uninit(h) == 0 ? 0 : 6;
        });
        EXPECT_TRUE(e.ok()) << e.describe();
    }
}

}  // namespace
}  // namespace mavrek::test
