// The C++ interface: the owning database, its root object, guards, and
// standard containers that live in the file across restarts and processes.
#include <cstdio>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "mavrek.hpp"
#include "support.h"

namespace mavrek::test {
namespace {

using ints = std::vector<uint64_t, mavrek::allocator<uint64_t>>;
using book = std::map<mavrek::string, mavrek::string, std::less<>,
                      mavrek::allocator<std::pair<const mavrek::string, mavrek::string>>>;

class Cpp : public db_test {};

TEST_F(Cpp, DatabaseOpensClosesAndMoves) {
    {
        auto db = database::open(db_path());
        EXPECT_TRUE(db.created());
        EXPECT_NE(db.handle(), nullptr);
        database moved = std::move(db);
        EXPECT_EQ(db.handle(), nullptr);
        EXPECT_NE(moved.handle(), nullptr);
        EXPECT_NE(moved.malloc(100), nullptr);
    }
    expect_nothing_held();
    auto again = database::open(db_path());
    EXPECT_FALSE(again.created());
    EXPECT_EQ(again.close(), 0);
    EXPECT_EQ(again.close(), 0);
    EXPECT_THROW(database::open(dir_.path().string() + "/missing-dir/db"), mavrek::error);
}

TEST_F(Cpp, RootIsConstructedOnceAndFoundAgain) {
    {
        auto db = database::open(db_path());
        ints &v = db.root<ints>(db.get_allocator<uint64_t>());
        for (uint64_t i = 0; i < 100000; ++i) v.push_back(i);  // grows the file
    }
    EXPECT_EQ(run_in_child([&] {
                  auto db = database::open(db_path());
                  ints &v = db.root<ints>(db.get_allocator<uint64_t>());
                  if (v.size() != 100000) _exit(2);
                  if (std::accumulate(v.begin(), v.end(), uint64_t{0}) != 99999ull * 100000 / 2) _exit(3);
                  v.push_back(7);
              }),
              0);
    auto db = database::open(db_path());
    ints &v = db.root<ints>(db.get_allocator<uint64_t>());
    EXPECT_EQ(v.size(), 100001u);
    EXPECT_EQ(v.back(), 7u);
    using two = std::pair<ints, ints>;
    auto other_root = [&] { db.root<two>(db.get_allocator<uint64_t>(), db.get_allocator<uint64_t>()); };
    EXPECT_THROW(other_root(), mavrek::error);
}

TEST_F(Cpp, MapOfStringsLivesInTheFile) {
    {
        auto db = database::open(db_path());
        book &b = db.root<book>(db.get_allocator<book::value_type>());
        auto chars = db.get_allocator<char>();
        for (int i = 0; i < 1000; ++i) {
            std::string name = "person number " + std::to_string(i) + " with a long enough name";
            b.emplace(mavrek::string(name.c_str(), chars), mavrek::string(std::to_string(i * 7).c_str(), chars));
        }
        for (const auto &[k, v] : b) {
            ASSERT_TRUE(mavrek_in_range(db.handle(), k.data()));
            ASSERT_TRUE(mavrek_in_range(db.handle(), v.data()));
        }
        b.erase(b.find(std::string_view("person number 5 with a long enough name")));
    }
    auto db = database::open(db_path());
    book &b = db.root<book>(db.get_allocator<book::value_type>());
    EXPECT_EQ(b.size(), 999u);
    EXPECT_EQ(b.find(std::string_view("person number 42 with a long enough name"))->second, "294");
    EXPECT_EQ(b.count(std::string_view("person number 5 with a long enough name")), 0u);
}

TEST_F(Cpp, AllocationFailureThrowsBadAlloc) {
    database::options o;
    o.initial_size = 8192;
    auto db = database::open(db_path(), o);
    ints &v = db.root<ints>(db.get_allocator<uint64_t>());
    platform::sys::inject_fault(platform::sys::call::ftruncate, 1, ENOSPC, true);
    EXPECT_THROW(v.resize(1 << 20), std::bad_alloc);
    platform::sys::clear_faults();
    EXPECT_TRUE(v.empty());
    // An allocator whose database is not open in this process.
    mavrek::allocator<int> stray(reinterpret_cast<void *>(0x1000));
    EXPECT_THROW(stray.allocate(1), std::bad_alloc);
}

TEST_F(Cpp, KeyMutexAndSnapshotGuards) {
    auto db = database::open(db_path());
    auto m = db.key_mutex();
    m.init();
    {
        std::lock_guard<mavrek::key_mutex> hold(m);
    }
    {
        auto s = db.snapshot();
        EXPECT_EQ(mavrek_is_snapshot_on(db.handle()), 1);
    }
    EXPECT_EQ(mavrek_is_snapshot_on(db.handle()), 0);
    auto anon = database::anonymous({});
    EXPECT_THROW(anon.snapshot(), mavrek::error);
}

// The example program, driven from the command line across runs and from
// two processes at once.
std::string run_phonebook(const std::string &args, int *status = nullptr) {
    std::string out;
    FILE *p = popen((std::string(MAVREK_PHONEBOOK) + " " + args + " 2>&1").c_str(), "r");
    char buf[256];
    while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) out += buf;
    int rc = p != nullptr ? pclose(p) : -1;
    if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

TEST_F(Cpp, PhonebookExampleKeepsItsBookAcrossRunsAndProcesses) {
    const std::string f = db_path("book");
    int rc = -1;
    run_phonebook(f + " add ada 555-0101", &rc);
    ASSERT_EQ(rc, 0);
    run_phonebook(f + " add grace 555-0199", &rc);
    EXPECT_EQ(run_phonebook(f + " get ada"), "555-0101\n");
    EXPECT_EQ(run_phonebook(f + " list"), "ada\t555-0101\ngrace\t555-0199\n");
    run_phonebook(f + " remove ada", &rc);
    EXPECT_EQ(rc, 0);
    run_phonebook(f + " get ada", &rc);
    EXPECT_EQ(rc, 1);
    run_phonebook(f, &rc);
    EXPECT_EQ(rc, 2);
    // Two writers at once: the key mutex keeps every entry.
    std::string a, b;
    for (int i = 0; i < 40; ++i) a += "; " + std::string(MAVREK_PHONEBOOK) + " " + f + " add a" + std::to_string(i) + " 1";
    for (int i = 0; i < 40; ++i) b += "; " + std::string(MAVREK_PHONEBOOK) + " " + f + " add b" + std::to_string(i) + " 2";
    std::string both = "(true" + a + ") & (true" + b + "); wait";
    ASSERT_EQ(system(both.c_str()), 0);
    std::string list = run_phonebook(f + " list");
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 81);
}

// Twelve processes started at once on a book that does not exist yet: one
// creates it, the others wait for the creation to finish, and every entry
// is kept.
TEST_F(Cpp, PhonebookStartedTwelveTimesAtOnceOnANewBookKeepsEveryEntry) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string f = db_path("book" + std::to_string(round));
        std::string all;
        for (int i = 0; i < 12; ++i) {
            all += std::string(MAVREK_PHONEBOOK) + " " + f + " add n" + std::to_string(i) + " " + std::to_string(i) +
                   " & ";
        }
        ASSERT_EQ(system((all + "wait").c_str()), 0);
        std::string list = run_phonebook(f + " list");
        EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 12) << list;
    }
}

}  // namespace
}  // namespace mavrek::test
