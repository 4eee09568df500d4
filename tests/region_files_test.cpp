// Files changed behind the library's back: a database file shortened under
// a process that maps it, which the calls that only read refuse instead of
// dying of SIGBUS on its missing pages, and a descriptor the program closed
// and reused, which the close leaves to the program.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "read_only_calls.h"
#include "reliability_support.h"

namespace mavrek::test {
namespace {

using namespace rel;

// Blocks up to the region's last page, so that every reader reaches it.
void fill_to_the_end(mavrek_handle_s *h) {
    const auto *m = static_cast<const heap::malloc_state *>(h->header->mspace);
    while (m->topsize > 1024 && file_malloc(h, 200) != nullptr) {
    }
}

struct cut {
    const char *name;
    bool to_header_page;  // else one page short
};
const cut cuts[] = {{"a page short", false}, {"cut to the header page", true}};

class RegionFiles : public db_test {};

TEST_F(RegionFiles, ReadOnlyCallsRefuseAFileShorterThanTheMapping) {
    const bool privately[] = {false, true};
    int n = 0;
    for (const read_only_call &call : read_only_calls) {
        for (const cut &c : cuts) {
            for (bool priv : privately) {
                SCOPED_TRACE(std::string(call.name) + ", " + c.name + (priv ? ", private open" : ", shared open"));
                const std::string path = db_path("db" + std::to_string(n++));
                const child_end e = in_child([&] {
                    int created = 0;
                    mavrek_handle_s *h = mavrek_init2(path.c_str(), &created, nullptr, MAVREK_MAP_SHARED, 1 << 20);
                    if (h == nullptr) return 3;
                    fill_to_the_end(h);
                    if (priv) {
                        mavrek_uninit(h);
                        h = mavrek_init2(path.c_str(), &created, nullptr, MAVREK_MAP_PRIVATE, 0);
                        if (h == nullptr) return 4;
                    }
                    const uint64_t length = std::filesystem::file_size(path);
                    if (truncate(path.c_str(), static_cast<off_t>(c.to_header_page ? 4096 : length - 4096)) != 0) return 5;
                    trace_.clear();
                    std::string violation;
                    EXPECT_TRUE(call.refused(h, violation));
                    if (call.logged_as != nullptr) {
                        EXPECT_EQ(trace_.text(107).rfind(std::string(call.logged_as) + " refused: the database file has", 0), 0u)
                            << trace_.text(107);
                    } else {
                        EXPECT_EQ(violation.rfind("database file ends before this process's mapping", 0), 0u) << violation;
                    }
                    EXPECT_EQ(mavrek_uninit(h), 0);
                    return 0;
                });
                EXPECT_TRUE(e.ok()) << e.describe();
            }
        }
    }
}

// The program closed the database's descriptor (and perhaps opened a file
// of its own, which took its number): the close leaves that file open and
// as it was, and says that the database's descriptor was lost.
TEST_F(RegionFiles, CloseLeavesAFileThatTookTheDatabasesDescriptor) {
    const struct {
        const char *name;
        bool reused;
    } cases[] = {{"number reused by the program's file", true}, {"closed by the program", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 1 << 20);
        ASSERT_NE(h, nullptr);
        const int fd = h->state->fd;
        const std::string own_path = db_path("own");
        const std::string text = "the program's own file";
        const int own = ::open(own_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(own, 0);
        ASSERT_EQ(write(own, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        if (c.reused) {
            ASSERT_EQ(dup2(own, fd), fd);
        } else {
            ::close(fd);
        }
        ::close(own);
        trace_.clear();
        EXPECT_EQ(mavrek_uninit(h), 0);
        EXPECT_TRUE(trace_.has(108)) << "the lost descriptor is not reported";
        if (c.reused) {
            ASSERT_NE(fcntl(fd, F_GETFD), -1) << "the program's file was closed";
            struct stat mine {}, named {};
            ASSERT_EQ(stat(own_path.c_str(), &mine), 0);
            ASSERT_EQ(fstat(fd, &named), 0);
            EXPECT_EQ(named.st_ino, mine.st_ino);
            std::string back(text.size(), '\0');
            EXPECT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
            EXPECT_EQ(back, text);
            EXPECT_NE(trace_.text(108).find("names another file now"), std::string::npos) << trace_.text(108);
            ::close(fd);
        } else {
            EXPECT_NE(trace_.text(108).find("it is closed"), std::string::npos) << trace_.text(108);
        }
        unlink(own_path.c_str());
        unlink(db_path().c_str());
    }
    expect_nothing_held();
}

}  // namespace
}  // namespace mavrek::test
