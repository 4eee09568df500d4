// The C++ interface: the owning database, its root object, guards, and
// standard containers that live in the file across restarts and processes.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "cross_types.h"
#include "mavrek.hpp"
#include "support.h"

namespace mavrek::test {
namespace {

using ints = mavrek::vector<uint64_t>;
using book = mavrek::map<mavrek::string, mavrek::string>;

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

// The open modes by name: what each opens, creates or refuses, and a
// refusal carries the errno and the library's reason.
TEST_F(Cpp, OpenModesAndTheirRefusals) {
    const auto refusal = [](auto &&open) -> std::pair<int, std::string> {
        try {
            open();
        } catch (const mavrek::error &e) {
            return {e.code().value(), e.what()};
        }
        return {0, ""};
    };
    auto [err, what] = refusal([&] { database::open_only(db_path()); });
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(what, "mavrek: " + db_path() + " not opened: " + std::strerror(ENOENT));
    EXPECT_FALSE(std::filesystem::exists(db_path()));
    EXPECT_EQ(refusal([&] { database::open_read_only(db_path()); }).first, ENOENT);
    EXPECT_EQ(refusal([&] { database::open_copy_on_write(db_path()); }).first, ENOENT);
    {
        auto db = database::create_only(db_path());
        EXPECT_TRUE(db.created());
        db.root<ints>(db.get_allocator<uint64_t>()).push_back(41);
        db.sync_to_disk();
    }
    std::tie(err, what) = refusal([&] { database::create_only(db_path()); });
    EXPECT_EQ(err, EEXIST);
    EXPECT_NE(what.find(db_path()), std::string::npos) << what;
    {
        auto db = database::open_copy_on_write(db_path());
        EXPECT_FALSE(db.created());
        db.root<ints>(db.get_allocator<uint64_t>()).push_back(42);  // this process's copy only
    }
    {
        auto db = database::open_read_only(db_path());
        EXPECT_EQ(db.root<ints>(db.get_allocator<uint64_t>()).size(), 1u);
    }
    auto db = database::open_only(db_path());
    EXPECT_FALSE(db.created());
    EXPECT_EQ(db.root<ints>(db.get_allocator<uint64_t>()).back(), 41u);
    // A directory: the reason, not only "cannot open".
    std::tie(err, what) = refusal([&] { database::open(dir_.path().string()); });
    EXPECT_EQ(err, EISDIR);
    EXPECT_NE(what.find(std::strerror(EISDIR)), std::string::npos) << what;
    const std::system_error &as_system = mavrek::error("x", EIO);
    EXPECT_EQ(as_system.code(), std::errc::io_error);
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
    {
        std::lock_guard<mavrek::key_mutex> hold(m);  // ready from the creation on
        // Initialising a held mutex is refused, from any thread.
        std::thread([&] { EXPECT_THROW(m.init(), mavrek::error); }).join();
    }
    m.init();
    {
        auto s = db.snapshot();
        EXPECT_EQ(mavrek_is_snapshot_on(db.handle()), 1);
    }
    EXPECT_EQ(mavrek_is_snapshot_on(db.handle()), 0);
    auto anon = database::anonymous({});
    EXPECT_THROW(anon.snapshot(), mavrek::error);
    // Created without its key mutex: 40 zero bytes, which no lock takes.
    database::options bare;
    bare.init_key_mutex = false;
    auto plain = database::open(db_path("plain"), bare);
    const char zeros[sizeof(pthread_mutex_t)] = {};
    EXPECT_EQ(std::memcmp(&plain.handle()->header->key_mutex, zeros, sizeof zeros), 0);
    auto pm = plain.key_mutex();
    EXPECT_THROW(std::lock_guard<mavrek::key_mutex> hold(pm), mavrek::error);
    pm.init();
    std::lock_guard<mavrek::key_mutex> hold(pm);
}

// Roots: a database made with one root type refuses every other type,
// however alike in size, and gives the same type back in another process.

// Same size as uint64_t, smaller alignment.
struct two_halves {
    uint32_t lo, hi;
};

// Aggregates of one size whose members differ in order only.
struct settings {
    int32_t count;
    float ratio;
};
struct swapped_settings {
    float ratio;
    int32_t count;
};
struct nested {
    settings s[2];
    two_halves h;
    char name[24];
};
struct nested_reordered {
    two_halves h;
    settings s[2];
    char name[24];
};

template <class T>
T &make_root(database &db) {
    if constexpr (mavrek::detail::has_allocator<T>::value) {
        return db.root<T>(db.get_allocator<typename T::value_type>());
    } else {
        return db.root<T>();
    }
}

// Gives a new root contents that only a reader of the same type sees again.
template <class T>
void fill(T &v) {
    if constexpr (mavrek::detail::has_allocator<T>::value) {
        for (int i = 0; i < 1000; ++i) v.push_back(static_cast<typename T::value_type>(i % 97));
    } else {
        std::memset(static_cast<void *>(&v), 0x5A, sizeof v);
    }
}

template <class T>
bool filled(const T &v) {
    if constexpr (mavrek::detail::has_allocator<T>::value) {
        if (v.size() != 1000) return false;
        for (int i = 0; i < 1000; ++i)
            if (v[static_cast<std::size_t>(i)] != static_cast<typename T::value_type>(i % 97)) return false;
        return true;
    } else {
        T expected;
        std::memset(static_cast<void *>(&expected), 0x5A, sizeof expected);
        return std::memcmp(&v, &expected, sizeof v) == 0;
    }
}

template <class Stored, class Asked>
void expect_reopen_as(const std::string &path, bool accepted) {
    SCOPED_TRACE(std::string(mavrek::detail::type_name<Stored>()) + " reopened as " +
                 std::string(mavrek::detail::type_name<Asked>()));
    static_assert(sizeof(Stored) == sizeof(Asked), "the cases are about types of one size");
    {
        auto db = database::open(path);
        fill(make_root<Stored>(db));
    }
    EXPECT_EQ(run_in_child([&] {
                  auto db = database::open(path);
                  if (accepted) {
                      EXPECT_TRUE(filled(make_root<Asked>(db)));
                  } else {
                      // The refusal names the stored type and the type asked for.
                      try {
                          make_root<Asked>(db);
                          ADD_FAILURE() << "accepted";
                      } catch (const mavrek::error &e) {
                          const std::string what = e.what();
                          EXPECT_NE(what.find("root is a " + std::string(mavrek::detail::type_name<Stored>()) +
                                              ", not a " + std::string(mavrek::detail::type_name<Asked>())),
                                    std::string::npos)
                              << what;
                      }
                  }
              }),
              0);
    std::filesystem::remove(path);
}

TEST_F(Cpp, RootOfAnotherTypeOfTheSameSizeIsRefusedAndTheSameTypeFoundInAnotherProcess) {
    const std::string f = db_path();
    expect_reopen_as<mavrek::vector<int32_t>, mavrek::vector<float>>(f, false);
    expect_reopen_as<mavrek::vector<int32_t>, mavrek::vector<uint32_t>>(f, false);
    expect_reopen_as<int32_t, float>(f, false);
    expect_reopen_as<int64_t, double>(f, false);
    expect_reopen_as<two_halves, uint64_t>(f, false);
    expect_reopen_as<mavrek::vector<int32_t>, mavrek::vector<int32_t>>(f, true);
    expect_reopen_as<mavrek::string, mavrek::string>(f, true);
    expect_reopen_as<two_halves, two_halves>(f, true);
    expect_reopen_as<settings, swapped_settings>(f, false);
    expect_reopen_as<nested, nested_reordered>(f, false);
    expect_reopen_as<nested, nested>(f, true);
}

// A root made by a build of the program whose struct has its two fields
// swapped, same name, same size: refused here, naming what each build
// calls it, never read as the other layout.
TEST_F(Cpp, RootWithSwappedFieldsMadeByAnotherBuildIsRefused) {
    const std::string f = db_path();
    ASSERT_EQ(std::system((std::string(MAVREK_SWAPPED_ROOT_WRITER) + " " + f).c_str()), 0);
    EXPECT_EQ(run_in_child([&] {
                  auto db = database::open_only(f);
                  try {
                      const cross::settings &s = db.root<cross::settings>();
                      ADD_FAILURE() << "accepted: count " << s.count << ", ratio " << s.ratio;
                  } catch (const mavrek::error &e) {
                      EXPECT_NE(std::string(e.what()).find("root is a cross::settings, not a cross::settings ("),
                                std::string::npos)
                          << e.what();
                  }
              }),
              0);
}

// An aggregate of strings and containers is a root without any opt-in, and
// another process finds it again.
struct contact {
    mavrek::string name;
    mavrek::vector<mavrek::string> phones;
    settings prefs;
};

TEST_F(Cpp, AggregateRootOfContainersIsFoundInAnotherProcess) {
    {
        auto db = database::open(db_path());
        auto chars = db.get_allocator<char>();
        contact &c = db.root<contact>(contact{mavrek::string("ada, with a name past the short buffer", chars),
                                              mavrek::vector<mavrek::string>(db.get_allocator<mavrek::string>()),
                                              settings{3, 0.5f}});
        c.phones.emplace_back("555-0101", db.get_allocator<char>());
    }
    EXPECT_EQ(run_in_child([&] {
                  auto db = database::open(db_path());
                  auto strings = db.get_allocator<mavrek::string>();
                  contact &c = db.root<contact>(contact{mavrek::string(db.get_allocator<char>()),
                                                        mavrek::vector<mavrek::string>(strings), settings{}});
                  EXPECT_EQ(c.name, "ada, with a name past the short buffer");
                  ASSERT_EQ(c.phones.size(), 1u);
                  EXPECT_EQ(c.phones[0], "555-0101");
                  EXPECT_EQ(c.prefs.count, 3);
                  EXPECT_EQ(c.prefs.ratio, 0.5f);
                  EXPECT_THROW(db.root<settings>(), mavrek::error);
              }),
              0);
}

// A program built by the other compiler computes the same fingerprint for
// every root type, so that it opens the roots this build makes.
TEST(CppFingerprint, OtherCompilerAgreesOnEveryRootType) {
#ifndef MAVREK_OTHER_COMPILER_FINGERPRINTS
    GTEST_SKIP() << "no second C++ compiler was found when the build was configured";
#else
    std::map<std::string, std::string> theirs;
    FILE *p = popen(MAVREK_OTHER_COMPILER_FINGERPRINTS, "r");
    ASSERT_NE(p, nullptr);
    char line[512];
    while (fgets(line, sizeof line, p) != nullptr) {
        std::string l(line);
        const std::size_t space = l.rfind(' ');
        if (space != std::string::npos) theirs[l.substr(0, space)] = l.substr(space + 1, l.find('\n') - space - 1);
    }
    ASSERT_EQ(pclose(p), 0);
    const auto ours = [](uint64_t v) {
        char buf[24];
        std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
        return std::string(buf);
    };
#define MAVREK_EXPECT_SAME_FINGERPRINT(T) \
    EXPECT_EQ(theirs[#T], ours(mavrek::type_fingerprint<T>)) << #T << " built by " << MAVREK_OTHER_COMPILER;
    MAVREK_CROSS_TYPES(MAVREK_EXPECT_SAME_FINGERPRINT)
#undef MAVREK_EXPECT_SAME_FINGERPRINT
#endif
}

// The root record: label at 0, fingerprint at 8, the stored type's name at
// 16 and its length at 24, the object at 32; a base handle that holds
// anything else is refused before it is used, with what it holds.
TEST_F(Cpp, RootRecordLayoutAndBaseHandlesThatHoldNoRoot) {
    auto db = database::open(db_path());
    ints &v = db.root<ints>(db.get_allocator<uint64_t>());
    const auto *words = static_cast<const uint64_t *>(get_base_handle(db.handle()));
    const std::string ints_name(mavrek::detail::type_name<ints>());
    EXPECT_EQ(words[0], 0x6D76726B726F6F33u);  // "mvrkroo3"
    EXPECT_EQ(words[1], mavrek::type_fingerprint<ints>);
    const auto *name = reinterpret_cast<const char *>(words[2]);
    EXPECT_TRUE(mavrek_in_range(db.handle(), name));
    EXPECT_EQ(words[3], ints_name.size());
    EXPECT_STREQ(name, ints_name.c_str());
    EXPECT_EQ(static_cast<const void *>(words + 4), static_cast<const void *>(&v));
    void *root = get_base_handle(db.handle());

    auto *block = static_cast<uint64_t *>(db.malloc(64));
    uint64_t outside[8] = {};
    const uint64_t label = 0x6D76726B726F6F33u;
    const uint64_t other = mavrek::type_fingerprint<mavrek::vector<int64_t>>;
    const auto kept_name = reinterpret_cast<uint64_t>(name);
    struct bad_case {
        const char *name;
        void *handle;
        uint64_t label, second, name_at, name_length;
        const char *said;
    };
    const bad_case cases[] = {
        {"outside the region", outside, label, mavrek::type_fingerprint<ints>, 0, 0, "holds no root object"},
        {"misaligned", reinterpret_cast<char *>(block) + 4, 0, 0, 0, 0, "holds no root object"},
        {"no label", block, 0, mavrek::type_fingerprint<ints>, 0, 0, "holds no root object"},
        // Earlier builds' records: by size, then by a fingerprint of the name.
        {"labelled with the size only", block, 0x6D76726B726F6F74u, sizeof(ints), 0, 0,
         "made by an older build of mavrek.hpp, which labelled it by its size"},
        {"labelled by the type's name", block, 0x6D76726B74797065u, mavrek::type_fingerprint<ints>, 0, 0,
         "made by an older build of mavrek.hpp, which labelled it by its type's name"},
        {"another fingerprint", block, label, other, kept_name, ints_name.size(), "root is a "},
        {"another fingerprint, its name outside the region", block, label, other,
         reinterpret_cast<uint64_t>(outside), 8, "root is a type whose name is not recorded, not a "},
        {"another fingerprint, its name running past the region", block, label, other, kept_name, ~uint64_t{0},
         "root is a type whose name is not recorded, not a "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        block[0] = c.label;
        block[1] = c.second;
        block[2] = c.name_at;
        block[3] = c.name_length;
        set_base_handle(db.handle(), c.handle);
        try {
            db.root<ints>(db.get_allocator<uint64_t>());
            ADD_FAILURE() << "accepted";
        } catch (const mavrek::error &e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.said), std::string::npos) << what;
            if (std::string_view(c.said) != "holds no root object") {
                EXPECT_NE(what.find(ints_name), std::string::npos) << what;  // the type asked for
            }
        }
    }
    set_base_handle(db.handle(), root);
    EXPECT_EQ(&db.root<ints>(db.get_allocator<uint64_t>()), &v);
}

// Every kind of stored string and container, in one root that opts in, is
// found again and changed in another process, and its changes seen here.
struct alignas(64) wide {
    uint64_t v;
};

struct everything {
    explicit everything(const database &db)
        : name("a name longer than the short-string buffer", db.get_allocator<char>()),
          words(db.get_allocator<mavrek::string>()),
          numbers(db.get_allocator<uint64_t>()),
          queue(db.get_allocator<uint64_t>()),
          groups(db.get_allocator<decltype(groups)::value_type>()),
          tags(db.get_allocator<mavrek::string>()),
          counts(db.get_allocator<decltype(counts)::value_type>()),
          seen(db.get_allocator<uint64_t>()),
          wides(db.get_allocator<wide>()) {}
    mavrek::string name;
    mavrek::vector<mavrek::string> words;
    mavrek::list<uint64_t> numbers;
    mavrek::deque<uint64_t> queue;
    mavrek::map<mavrek::string, mavrek::vector<uint64_t>> groups;
    mavrek::set<mavrek::string> tags;
    mavrek::unordered_map<mavrek::string, uint64_t> counts;
    mavrek::unordered_set<uint64_t> seen;
    mavrek::vector<wide> wides;
};

}  // namespace
}  // namespace mavrek::test

template <>
struct mavrek::is_persistable<mavrek::test::everything> : std::true_type {};

namespace mavrek::test {
namespace {

std::string key(uint64_t i) { return "key number " + std::to_string(i) + " of the containers test"; }

constexpr uint64_t container_items = 5000;

// Adds items [from, to) to every container.
void add_items(everything &e, const database &db, uint64_t from, uint64_t to) {
    auto chars = db.get_allocator<char>();
    for (uint64_t i = from; i < to; ++i) {
        const std::string k = key(i);
        e.words.emplace_back(k.c_str(), chars);
        e.numbers.push_back(i);
        e.queue.push_front(i);
        e.groups.emplace(mavrek::string(k.c_str(), chars), mavrek::vector<uint64_t>(i % 5, i, db.get_allocator<uint64_t>()));
        e.tags.emplace(k.c_str(), chars);
        e.counts.emplace(mavrek::string(k.c_str(), chars), i * 3);
        e.seen.insert(i * 7);
        e.wides.push_back(wide{i});
    }
}

// Every container holds exactly items [0, n), all in the database.
void expect_items(const everything &e, const database &db, uint64_t n) {
    EXPECT_EQ(e.name, "a name longer than the short-string buffer");
    ASSERT_EQ(e.words.size(), n);
    ASSERT_EQ(e.numbers.size(), n);
    ASSERT_EQ(e.queue.size(), n);
    ASSERT_EQ(e.groups.size(), n);
    ASSERT_EQ(e.tags.size(), n);
    ASSERT_EQ(e.counts.size(), n);
    ASSERT_EQ(e.seen.size(), n);
    ASSERT_EQ(e.wides.size(), n);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(e.wides.data()) % 64, 0u);
    auto number = e.numbers.begin();
    for (uint64_t i = 0; i < n; ++i, ++number) {
        const std::string k = key(i);
        ASSERT_EQ(e.words[i], std::string_view(k));
        ASSERT_EQ(*number, i);
        ASSERT_EQ(e.queue[n - 1 - i], i);
        auto g = e.groups.find(std::string_view(k));
        ASSERT_NE(g, e.groups.end());
        ASSERT_EQ(g->second, mavrek::vector<uint64_t>(i % 5, i, db.get_allocator<uint64_t>()));
        ASSERT_EQ(e.tags.count(std::string_view(k)), 1u);
        auto c = e.counts.find(std::string_view(k));  // hashed here as where it was stored
        ASSERT_NE(c, e.counts.end());
        ASSERT_EQ(c->second, i * 3);
        ASSERT_EQ(e.seen.count(i * 7), 1u);
        ASSERT_EQ(e.wides[i].v, i);
    }
    for (const auto &[k, v] : e.counts) {
        ASSERT_TRUE(mavrek_in_range(db.handle(), k.data()));
        ASSERT_TRUE(mavrek_in_range(db.handle(), &v));
    }
    EXPECT_EQ(mavrek_check(db.handle(), MAVREK_CHECK_HEAP, nullptr, nullptr), 0u);
}

TEST_F(Cpp, StringsAndContainersAreFoundAndChangedInAnotherProcess) {
    {
        auto db = database::open(db_path());
        everything &e = db.root<everything>(db);
        add_items(e, db, 0, container_items);  // grows the file well past its first MiB
        expect_items(e, db, container_items);
    }
    EXPECT_EQ(run_in_child([&] {
                  auto db = database::open(db_path());
                  everything &e = db.root<everything>(db);
                  expect_items(e, db, container_items);
                  add_items(e, db, container_items, 2 * container_items);
              }),
              0);
    auto db = database::open(db_path());
    everything &e = db.root<everything>(db);
    expect_items(e, db, 2 * container_items);
    e.words.clear();
    e.words.shrink_to_fit();
    e.wides.clear();
    e.wides.shrink_to_fit();
    EXPECT_EQ(mavrek_check(db.handle(), MAVREK_CHECK_HEAP, nullptr, nullptr), 0u);
}

TEST_F(Cpp, OverAlignedRootIsAligned) {
    {
        auto db = database::open(db_path());
        wide &w = db.root<wide>();
        EXPECT_EQ(reinterpret_cast<uintptr_t>(&w) % 64, 0u);
        w.v = 11;
    }
    EXPECT_EQ(run_in_child([&] {
                  auto again = database::open(db_path());
                  EXPECT_EQ(again.root<wide>().v, 11u);
              }),
              0);
}

// Addresses: the slot rule for new databases, an explicit address, the
// recorded base for an existing one, and a taken address refused.

// The slots of mavrek_free_slot: where ASan, TSan and MSan leave the
// address space to the program.
bool is_slot(const void *p) {
    const auto a = reinterpret_cast<uintptr_t>(p);
    const uintptr_t window = uintptr_t{1} << 36;
    return a == 0x40000000 || (a >= 0x550000000000 && a < 0x555000000000 && a % window == 0) ||
           (a >= 0x7e8000000000 && a < 0x7ec000000000 && a % window == 0);
}

// An address where this process has nothing mapped: one the system chose.
void *unmapped_address(std::size_t len) {
    void *p = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    munmap(p, len);
    return p;
}

TEST_F(Cpp, NewDatabasesLandAtTheirSlotsOrTheirAddressAndReopenAtTheirBase) {
    void *b_base = nullptr;
    void *c_base = nullptr;
    {
        auto a = database::open(db_path("a"));
        auto b = database::open(db_path("b"));
        database::options o;
        o.address = unmapped_address(o.initial_size);
        auto c = database::open(db_path("c"), o);
        EXPECT_EQ(a.base(), reinterpret_cast<void *>(0x40000000));
        EXPECT_TRUE(is_slot(b.base())) << b.base();
        EXPECT_GT(b.base(), a.base());
        EXPECT_EQ(c.base(), o.address);
        b_base = b.base();
        c_base = c.base();
        for (database *d : {&a, &b, &c}) make_root<ints>(*d).assign(1000, reinterpret_cast<uintptr_t>(d->base()));
    }
    // Alone in a new process, each opens at its recorded base, whatever is
    // free or asked for, and asks for it: nothing is mapped twice.
    EXPECT_EQ(run_in_child([&] {
                  trace_.clear();
                  database::options o;
                  o.address = unmapped_address(o.initial_size);
                  auto b = database::open(db_path("b"), o);
                  auto c = database::open(db_path("c"));
                  EXPECT_EQ(b.base(), b_base);
                  EXPECT_EQ(c.base(), c_base);
                  EXPECT_EQ(make_root<ints>(b).back(), reinterpret_cast<uintptr_t>(b_base));
                  EXPECT_EQ(make_root<ints>(c).back(), reinterpret_cast<uintptr_t>(c_base));
                  for (const auto &m : trace_.all()) EXPECT_GT(m.level, 4) << m.text;
              }),
              0);
    // A slot taken by something else is passed over.
    EXPECT_EQ(run_in_child([&] {
                  void *first = reinterpret_cast<void *>(0x40000000);
                  ASSERT_EQ(mmap(first, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0),
                            first);
                  auto d = database::open(db_path("d"));
                  EXPECT_TRUE(is_slot(d.base())) << d.base();
                  EXPECT_NE(d.base(), first);
              }),
              0);
}

TEST_F(Cpp, NewDatabaseAtATakenAddressIsRefusedAndItsFileRemoved) {
    const std::size_t len = 1 << 20;
    void *taken = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(taken, MAP_FAILED);
    *static_cast<int *>(taken) = 7;
    database::options o;
    o.address = taken;
    const std::string f = db_path();
    EXPECT_THROW(database::open(f, o), mavrek::error);
    EXPECT_FALSE(std::filesystem::exists(f));
    EXPECT_THROW(database::anonymous(o), mavrek::error);
    EXPECT_EQ(*static_cast<int *>(taken), 7);
    munmap(taken, len);
    expect_nothing_held();
    // Free again: the same address is taken up.
    auto db = database::open(f, o);
    EXPECT_EQ(db.base(), taken);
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
    // A mistyped book is refused, with the reason, and not created.
    const std::string typo = f + "x";
    const std::string said = run_phonebook(typo + " list", &rc);  // the trace's lines, then the program's
    const std::string last = "mavrek_phonebook: mavrek: " + typo + " not opened: No such file or directory\n";
    EXPECT_TRUE(said.size() >= last.size() && said.compare(said.size() - last.size(), last.size(), last) == 0) << said;
    EXPECT_EQ(rc, 1);
    EXPECT_FALSE(std::filesystem::exists(typo));
    // Two writers at once: the key mutex keeps every entry.
    std::string a, b;
    for (int i = 0; i < 40; ++i) a += "; " + std::string(MAVREK_PHONEBOOK) + " " + f + " add a" + std::to_string(i) + " 1";
    for (int i = 0; i < 40; ++i) b += "; " + std::string(MAVREK_PHONEBOOK) + " " + f + " add b" + std::to_string(i) + " 2";
    std::string both = "(true" + a + ") & (true" + b + "); wait";
    ASSERT_EQ(system(both.c_str()), 0);
    std::string list = run_phonebook(f + " list");
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 81);
}

// Programs started together, each with its arguments: how each ended
// ("exit N" or "signal N"), those still running after `seconds` killed
// ("hung").
std::vector<std::string> run_together(const std::vector<std::vector<std::string>> &commands, int seconds) {
    std::fflush(nullptr);
    std::vector<pid_t> pids;
    for (const auto &args : commands) {
        const pid_t pid = fork();
        if (pid == 0) {
            std::vector<char *> argv;
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        pids.push_back(pid);
    }
    std::vector<std::string> ends;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (const pid_t pid : pids) {
        int status = 0;
        bool hung = false;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                hung = true;
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            usleep(1000);
        }
        ends.push_back(hung ? "hung"
                            : WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                                : "signal " + std::to_string(WTERMSIG(status)));
    }
    return ends;
}

// Twelve processes started at once on a book that does not exist yet: one
// creates it (its key mutex ready before anyone else can open it), the
// others wait for the creation to finish, and in every round none hangs,
// none fails and every entry is kept.  MAVREK_PHONEBOOK_ROUNDS changes the
// number of rounds.
TEST_F(Cpp, PhonebookStartedTwelveTimesAtOnceOnANewBookKeepsEveryEntry) {
    const char *env = std::getenv("MAVREK_PHONEBOOK_ROUNDS");
    const int rounds = env != nullptr ? std::atoi(env) : 20;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string f = db_path("book" + std::to_string(round));
        std::vector<std::vector<std::string>> commands;
        for (int i = 0; i < 12; ++i) {
            const std::string number = std::to_string(i);
            commands.push_back({MAVREK_PHONEBOOK, f, "add", "n" + number, number});
        }
        std::string said;
        for (const std::string &e : run_together(commands, 60)) {
            if (e != "exit 0") said += e + "; ";
        }
        EXPECT_EQ(said, "") << "not every process ended well";
        std::string list = run_phonebook(f + " list");
        EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 12) << list;
    }
}

}  // namespace
}  // namespace mavrek::test
