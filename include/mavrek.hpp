// C++ interface over mavrek.h: an owning database handle, guards for the key
// mutex and snapshots, a typed root object, a standard allocator, and
// strings and containers that live in the database file and are found again
// after a restart or in another process.
//
//   auto db = mavrek::database::open("phonebook.mvk");
//   using book = mavrek::map<mavrek::string, mavrek::string>;
//   book &b = db.root<book>(db.get_allocator<book::value_type>());
//   b.emplace(mavrek::string("ada", db.get_allocator<char>()), ...);
//
// Everything a stored object holds must itself live in the database: keep
// strings as mavrek::string and containers as mavrek::vector, mavrek::map ...
// never std::string, std::vector<T> or std::string_view.  The root and the
// allocators refuse, when compiling, the types known to hold process memory
// (see is_persistable below).
//
// Addresses.  A database is mapped at the same address in every process,
// the base its file records.  A new database file goes where
// options::address says, or, when that is null, into the first free slot
// that mavrek_free_slot gives (mavrek.h: 0x40000000, then slots of 64 GiB
// from 0x550000000000 and from 0x7e8000000000, where every process can map,
// also one built with ASan, TSan or MSan), a slot being free when nothing
// of this process is mapped over the new region's first initial_size bytes
// (database::free_slot tells which).  The room up to the next slot is what
// a database grows into.  When the
// system puts a new database elsewhere than asked (the address is taken),
// the open throws mavrek::error and removes the file it just created.  An
// existing database is always opened at its recorded base, whatever
// options::address says.  An anonymous region without an address goes where
// the system puts it.  The slot rule sees only this process's mappings:
// databases that one process will open together must be given distinct
// addresses when the processes that create them are not that one.
//
// Header-only, C++17 or later; link against libmavrek.
//
// Copyright (c) 2026 The mavrek authors.  SPDX-License-Identifier: MIT
// (the LICENSE file of the distribution, installed as
// share/doc/mavrek/LICENSE).
#pragma once

#if !defined(__cplusplus) || __cplusplus < 201703L
#error "mavrek.hpp needs C++17 or later (compile with -std=c++17 or newer)"
#endif

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>
#if __has_include(<span>)
#include <span>
#endif

#include "mavrek.h"

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace mavrek {

// An open that failed, a root of another type, an address not obtained;
// the message says why: for a failed open the library's reason ("mavrek:
// PATH not opened: REASON", from mavrek_last_error), and code() holds the
// errno (0 where no system error is behind it).
class error : public std::system_error {
public:
    explicit error(const std::string &what, int err = 0)
        : std::system_error(err, std::generic_category(), what), text_(std::make_shared<const std::string>(what)) {}
    const char *what() const noexcept override { return text_->c_str(); }

private:
    std::shared_ptr<const std::string> text_;
};

template <class T>
class allocator;

// ---------------------------------------------------------------------------
// Which types may be kept in a database.
//
// is_persistable<T> is true for
//   - trivially copyable types (pointers among them: right when they point
//     into the database, which cannot be told when compiling);
//   - containers and strings whose allocator is mavrek::allocator and whose
//     elements (and comparison or hash objects) are persistable;
//   - std::pair, std::tuple, std::array, std::optional, std::variant and
//     built-in arrays of persistable types;
//   - types that opt in:  template <> struct mavrek::is_persistable<my_record> : std::true_type {};
// and false for types known to refer to process memory: containers with
// any other allocator (std::string, std::vector<T>, std::map<K, V>, the
// std::pmr ones ...), std::string_view, std::span, std::reference_wrapper
// and the smart pointers.  A trivially copyable struct with a
// std::string_view member is accepted: nothing can see inside it.
// ---------------------------------------------------------------------------

namespace detail {

enum class persist { ok, foreign_allocator, process_view, not_trivially_copyable, opted_out };

constexpr persist first_failure(std::initializer_list<persist> all) {
    for (persist p : all)
        if (p != persist::ok) return p;
    return persist::ok;
}

template <class T>
struct reason_of;

}  // namespace detail

template <class T>
struct is_persistable : std::bool_constant<detail::reason_of<std::remove_cv_t<T>>::value == detail::persist::ok> {};

template <class T>
inline constexpr bool is_persistable_v = is_persistable<T>::value;

#if defined(__cpp_concepts) && __cpp_concepts >= 201907L
template <class T>
concept persistable = is_persistable_v<T>;
#endif

namespace detail {

// What a member or element contributes: an opt-in counts, and a refusal
// keeps the reason found inside it.
template <class T, class U = std::remove_cv_t<T>>
inline constexpr persist element_reason =
    is_persistable<U>::value ? persist::ok
                             : (reason_of<U>::value != persist::ok ? reason_of<U>::value : persist::opted_out);

template <class T>
struct is_mavrek_allocator : std::false_type {};
template <class T>
struct is_mavrek_allocator<mavrek::allocator<T>> : std::true_type {};

template <class T>
struct is_process_view : std::false_type {};
template <class C, class Tr>
struct is_process_view<std::basic_string_view<C, Tr>> : std::true_type {};
template <class T>
struct is_process_view<std::reference_wrapper<T>> : std::true_type {};
template <class T, class D>
struct is_process_view<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct is_process_view<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct is_process_view<std::weak_ptr<T>> : std::true_type {};
#if defined(__cpp_lib_span)
template <class T, std::size_t N>
struct is_process_view<std::span<T, N>> : std::true_type {};
#endif

template <class T, class = void>
struct has_allocator : std::false_type {};
template <class T>
struct has_allocator<T, std::void_t<typename T::allocator_type, typename T::value_type>> : std::true_type {};

template <class T, class = void>
struct has_container : std::false_type {};
template <class T>
struct has_container<T, std::void_t<typename T::container_type>> : std::true_type {};

// The comparison and hash objects a container keeps next to its elements.
template <class T, class = void>
inline constexpr persist compare_reason = persist::ok;
template <class T>
inline constexpr persist compare_reason<T, std::void_t<typename T::key_compare>> =
    element_reason<typename T::key_compare>;
template <class T, class = void>
inline constexpr persist hash_reason = persist::ok;
template <class T>
inline constexpr persist hash_reason<T, std::void_t<typename T::hasher, typename T::key_equal>> =
    first_failure({element_reason<typename T::hasher>, element_reason<typename T::key_equal>});
template <class T, class = void>
inline constexpr persist value_compare_reason = persist::ok;
template <class T>
inline constexpr persist value_compare_reason<T, std::void_t<typename T::value_compare>> =
    element_reason<typename T::value_compare>;

// Any type: views first, then what holds an allocator (every standard
// container), then adaptors over a container (their value_compare too),
// then plain copyable memory.
template <class T>
constexpr persist general_reason() {
    if constexpr (is_process_view<T>::value) {
        return persist::process_view;
    } else if constexpr (has_allocator<T>::value) {
        if constexpr (!is_mavrek_allocator<typename T::allocator_type>::value) {
            return persist::foreign_allocator;
        } else {
            return first_failure({element_reason<typename T::value_type>, compare_reason<T>, hash_reason<T>});
        }
    } else if constexpr (has_container<T>::value) {
        return first_failure({element_reason<typename T::container_type>, value_compare_reason<T>});
    } else if constexpr (std::is_trivially_copyable_v<T>) {
        return persist::ok;
    } else {
        return persist::not_trivially_copyable;
    }
}

template <class T>
struct reason_of : std::integral_constant<persist, general_reason<T>()> {};
template <class T, std::size_t N>
struct reason_of<T[N]> : std::integral_constant<persist, element_reason<T>> {};
template <class A, class B>
struct reason_of<std::pair<A, B>> : std::integral_constant<persist, first_failure({element_reason<A>, element_reason<B>})> {};
template <class... Ts>
struct reason_of<std::tuple<Ts...>> : std::integral_constant<persist, first_failure({persist::ok, element_reason<Ts>...})> {};
template <class... Ts>
struct reason_of<std::variant<Ts...>> : std::integral_constant<persist, first_failure({persist::ok, element_reason<Ts>...})> {};
template <class T, std::size_t N>
struct reason_of<std::array<T, N>> : std::integral_constant<persist, element_reason<T>> {};
template <class T>
struct reason_of<std::optional<T>> : std::integral_constant<persist, element_reason<T>> {};
template <class T>
struct reason_of<T &> : std::integral_constant<persist, persist::process_view> {};
template <class T>
struct reason_of<T &&> : std::integral_constant<persist, persist::process_view> {};

// Stops compilation with the reason a type cannot be kept in a database.
template <class T>
constexpr bool check_persistable() {
    constexpr persist r = element_reason<T>;
    static_assert(r != persist::foreign_allocator,
                  "mavrek: this type, or one it holds, keeps its elements through an allocator other than "
                  "mavrek::allocator (std::string, std::vector<T>, std::map<K, V> ...), in process memory: "
                  "use mavrek::string, mavrek::vector, mavrek::map ...");
    static_assert(r != persist::process_view,
                  "mavrek: this type, or one it holds, refers to process memory (std::string_view, std::span, "
                  "std::reference_wrapper, a smart pointer, a reference)");
    static_assert(r != persist::not_trivially_copyable,
                  "mavrek: this type, or one it holds, is neither trivially copyable nor a container with "
                  "mavrek::allocator; if it keeps all it holds in the database, specialise mavrek::is_persistable");
    static_assert(r != persist::opted_out, "mavrek: mavrek::is_persistable is false for this type or one it holds");
    return r == persist::ok;
}

// ---------------------------------------------------------------------------
// Type fingerprints.  FNV-1a 64 over the compiler's spelling of the type
// (taken from __PRETTY_FUNCTION__), then over its size and alignment, at
// compile time.  Two compilers may spell one type differently (GCC and
// Clang agree on most, not on all): a root is found again by programs
// built with the same compiler.
// ---------------------------------------------------------------------------

inline constexpr uint64_t fnv_offset = 0xCBF29CE484222325;
inline constexpr uint64_t fnv_prime = 0x100000001B3;

constexpr uint64_t fnv1a(std::string_view s, uint64_t h = fnv_offset) {
    for (char c : s) {
        h ^= static_cast<unsigned char>(c);
        h *= fnv_prime;
    }
    return h;
}

constexpr uint64_t fnv1a_word(uint64_t v, uint64_t h) {
    for (int i = 0; i < 8; ++i) {
        h ^= (v >> (8 * i)) & 0xFF;
        h *= fnv_prime;
    }
    return h;
}

// The type's name out of "... [with T = NAME; ...]" (GCC) or "... [T = NAME]"
// (Clang); the whole signature where neither is found.
template <class T>
constexpr std::string_view type_name() {
    const std::string_view f = __PRETTY_FUNCTION__;
    const std::size_t at = f.find("T = ");
    if (at == std::string_view::npos) return f;
    const std::size_t from = at + 4;
    int depth = 0;
    for (std::size_t i = from; i < f.size(); ++i) {
        const char c = f[i];
        if (c == '[' || c == '(' || c == '<') ++depth;
        if (c == ')' || c == '>') --depth;
        if (c == ']' && depth-- == 0) return f.substr(from, i - from);
        if (c == ';' && depth == 0) return f.substr(from, i - from);
    }
    return f.substr(from);
}

}  // namespace detail

// The fingerprint that labels a root of type T in the database.
template <class T>
inline constexpr uint64_t type_fingerprint =
    detail::fnv1a_word(alignof(T), detail::fnv1a_word(sizeof(T), detail::fnv1a(detail::type_name<T>())));

namespace detail {

// The process's open databases by base address, so that an allocator stored
// in the file (it holds only the base address) finds this process's handle.
inline std::map<const void *, mavrek_handle_s *> &registry() {
    static std::map<const void *, mavrek_handle_s *> r;
    return r;
}

inline mavrek_handle_s *handle_for(const void *base) {
    auto &r = registry();
    auto it = r.find(base);
    return it == r.end() ? nullptr : it->second;
}

// The heap's blocks are 8-aligned.  A stricter alignment takes a block
// larger by the alignment and keeps the block's address in the word just
// below the aligned one.
inline constexpr std::size_t heap_alignment = 8;

inline void *allocate_bytes(mavrek_handle_s *h, std::size_t n, std::size_t align) {
    if (align <= heap_alignment) return file_malloc(h, n);
    if (n > std::numeric_limits<std::size_t>::max() - align) return nullptr;
    void *block = file_malloc(h, n + align);
    if (block == nullptr) return nullptr;
    const auto aligned = (reinterpret_cast<uintptr_t>(block) + align) & ~static_cast<uintptr_t>(align - 1);
    reinterpret_cast<void **>(aligned)[-1] = block;
    return reinterpret_cast<void *>(aligned);
}

inline void free_bytes(mavrek_handle_s *h, void *p, std::size_t align) {
    if (p == nullptr) return;
    file_free(h, align <= heap_alignment ? p : static_cast<void **>(p)[-1]);
}

// What root<T>() keeps in the header's base_handle: a heap block holding a
// label, the root type's fingerprint and the object.
//
//   offset 0   label        "mvrktype" (0x6D76726B74797065)
//   offset 8   fingerprint  type_fingerprint<T>
//   offset 16  the object   (at its alignment, when that is above 16)
//
// An earlier version wrote the label "mvrkroot" and sizeof(T) at offset 8:
// such a root is refused, since its size cannot tell one type from another.
template <class T>
struct root_record {
    static constexpr uint64_t label_value = 0x6D76726B74797065;       // "mvrktype"
    static constexpr uint64_t size_only_label = 0x6D76726B726F6F74;  // "mvrkroot"
    uint64_t label;
    uint64_t fingerprint;
    T value;
};
static_assert(offsetof(root_record<char>, label) == 0, "label at 0");
static_assert(offsetof(root_record<char>, fingerprint) == 8, "fingerprint at 8");
static_assert(offsetof(root_record<char>, value) == 16, "the object at 16");

// The base recorded in an existing, complete database file, or null.
inline void *recorded_base(const char *path) {
    struct stat st {};
    if (::stat(path, &st) != 0 || static_cast<uint64_t>(st.st_size) < 4096) return nullptr;
    return mavrek_base_ptr_get(path);
}

inline std::string hex(const void *p) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

}  // namespace detail

// The key mutex in the database header, usable with std::lock_guard.  A
// database that database::open creates has it ready (options::
// init_key_mutex); lock() throws mavrek::error on a mutex never initialised.
class key_mutex {
public:
    explicit key_mutex(mavrek_handle_s *h) : h_(h) {}
    // Sets the mutex up anew (a database created without it ready needs
    // this once, before any process locks it).  Throws mavrek::error while
    // anyone holds or waits on it, and when its last holder died and nobody
    // locked it since (lock it first: that lock takes the database over).
    void init() {
        if (mavrek_init_key_mutex(h_) != 0) {
            throw error("mavrek: the key mutex is held, waited on, or its last holder died; not initialised");
        }
    }
    void lock() {
        if (mavrek_lock_key_mutex(h_) != 0) throw error("mavrek: the key mutex was never initialised");
    }
    void unlock() { mavrek_unlock_key_mutex(h_); }

private:
    mavrek_handle_s *h_;
};

// A snapshot for the guard's lifetime: the file stays frozen meanwhile.
class snapshot_guard {
public:
    explicit snapshot_guard(mavrek_handle_s *h) : h_(h) {
        if (mavrek_snapshot_on(h_) != 0) throw error("mavrek: snapshot refused");
    }
    ~snapshot_guard() { mavrek_snapshot_off(h_); }
    snapshot_guard(const snapshot_guard &) = delete;
    snapshot_guard &operator=(const snapshot_guard &) = delete;

private:
    mavrek_handle_s *h_;
};

// An open database: closed when the object goes.  Move-only.
class database {
public:
    struct options {
        uint32_t flags = MAVREK_MAP_SHARED;
        // Where a new database goes; null: the first free slot (files) or
        // where the system likes (anonymous regions).  An existing file is
        // opened at its recorded base whatever this says.
        void *address = nullptr;
        uint64_t initial_size = 1 << 20;  // of a new database
        // A new database (file or anonymous) gets its key mutex ready
        // before any other process can open it (MAVREK_INIT_KEY_MUTEX).  On
        // by default; off, a new database keeps 40 zero bytes there until
        // key_mutex().init().
        bool init_key_mutex = true;
    };

    // Opens the database at `path`, creating it when the file is missing.
    static database open(const std::string &path, const options &o) { return database(path.c_str(), o); }
    static database open(const std::string &path) { return database(path.c_str(), options{}); }
    // Opens an existing database only; a missing file throws (ENOENT) and
    // nothing is created.
    static database open_only(const std::string &path) { return open_only(path, options{}); }
    static database open_only(const std::string &path, options o) {
        o.flags |= MAVREK_OPEN_ONLY;
        return database(path.c_str(), o);
    }
    // Creates a new database only; an existing file throws (EEXIST) and is
    // not opened.
    static database create_only(const std::string &path) { return create_only(path, options{}); }
    static database create_only(const std::string &path, options o) {
        o.flags |= MAVREK_CREATE_ONLY;
        return database(path.c_str(), o);
    }
    // Opens an existing database for reading: the file is never written,
    // stores change only this process's copy, and the region never grows.
    static database open_read_only(const std::string &path) { return open_read_only(path, options{}); }
    static database open_read_only(const std::string &path, options o) {
        o.flags = (o.flags & ~(MAVREK_MAP_SHARED | MAVREK_MAP_PRIVATE)) | MAVREK_MAP_READ_ONLY | MAVREK_OPEN_ONLY;
        return database(path.c_str(), o);
    }
    // Opens an existing database copy-on-write (MAVREK_MAP_PRIVATE): writes
    // stay this process's and never reach the file.
    static database open_copy_on_write(const std::string &path) { return open_copy_on_write(path, options{}); }
    static database open_copy_on_write(const std::string &path, options o) {
        o.flags = (o.flags & ~(MAVREK_MAP_SHARED | MAVREK_MAP_READ_ONLY)) | MAVREK_MAP_COPY_ON_WRITE | MAVREK_OPEN_ONLY;
        return database(path.c_str(), o);
    }
    // A region of anonymous memory, shared with children forked later.
    static database anonymous(const options &o) { return database(nullptr, o); }

    // The address the slot rule gives a new database of `initial_size`
    // bytes in this process now; throws when every slot is taken.
    static void *free_slot(uint64_t initial_size) {
        if (void *a = mavrek_free_slot(initial_size); a != nullptr) return a;
        throw error("mavrek: no free slot for a new database", ENOMEM);
    }

    database(database &&other) noexcept : h_(std::exchange(other.h_, nullptr)), created_(other.created_) {}
    database &operator=(database &&other) noexcept {
        if (this != &other) {
            close();
            h_ = std::exchange(other.h_, nullptr);
            created_ = other.created_;
        }
        return *this;
    }
    database(const database &) = delete;
    database &operator=(const database &) = delete;
    ~database() { close(); }

    // Unmaps the region; 0 or the errno of a failed unmapping.
    int close() noexcept {
        if (h_ == nullptr) return 0;
        detail::registry().erase(mavrek_get_base_address(h_));
        return mavrek_uninit(std::exchange(h_, nullptr));
    }

    bool created() const { return created_; }
    mavrek_handle_s *handle() const { return h_; }
    void *base() const { return mavrek_get_base_address(h_); }

    void *malloc(std::size_t n) { return file_malloc(h_, n); }
    void *realloc(void *p, std::size_t n) { return file_realloc(h_, p, n); }
    void free(void *p) { file_free(h_, p); }

    mavrek_mallinfo_s stats() const {
        mavrek_mallinfo_s mi{};
        mavrek_stats(h_, &mi);
        return mi;
    }
    // Writes this process's mapping back (mavrek_msync; a failure is only
    // logged).
    void sync() { mavrek_msync(h_); }
    // The durability point (mavrek_sync): everything of the database
    // written back to the storage, also what other processes grew; throws
    // mavrek::error with the write-back's errno when that failed.
    void sync_to_disk() {
        if (mavrek_sync(h_) != 0) {
            const int err = errno;
            throw error(std::string("mavrek: ") + mavrek_last_error(), err);
        }
    }
    // Catches up with growth that another process made.
    void remap() { mavrek_remap(h_); }

    mavrek::key_mutex key_mutex() const { return mavrek::key_mutex(h_); }
    snapshot_guard snapshot() const { return snapshot_guard(h_); }

    template <class T>
    allocator<T> get_allocator() const {
        return allocator<T>(base());
    }

    // The database's root object, constructed from `args` on first use and
    // kept in the header's base handle, labelled with type_fingerprint<T>.
    // Throws mavrek::error when the database holds a root of another type
    // (or something that is no root), std::bad_alloc when there is no room.
    // Where several processes may create it, call it under the key mutex.
    template <class T, class... Args>
    T &root(Args &&...args) {
        static_assert(detail::check_persistable<T>(), "mavrek: a root of this type cannot be kept in a database");
        using record = detail::root_record<T>;
        if (void *stored = get_base_handle(h_); stored != nullptr) {
            const auto at = reinterpret_cast<uintptr_t>(stored);
            if (at % alignof(record) != 0 || mavrek_in_range(h_, stored) == 0 ||
                mavrek_in_range(h_, reinterpret_cast<void *>(at + sizeof(record) - 1)) == 0) {
                throw error("mavrek: the database's base handle holds no root object");
            }
            auto *r = static_cast<record *>(stored);
            if (r->label == record::size_only_label) {
                throw error("mavrek: the database's root is labelled with its size only; its type cannot be told");
            }
            if (r->label != record::label_value) throw error("mavrek: the database's base handle holds no root object");
            if (r->fingerprint != type_fingerprint<T>) {
                // The file keeps the stored type's fingerprint, not its name.
                char words[80];
                std::snprintf(words, sizeof words, "fingerprint 0x%016llx, not 0x%016llx",
                              static_cast<unsigned long long>(r->fingerprint),
                              static_cast<unsigned long long>(type_fingerprint<T>));
                throw error("mavrek: the database's root is of another type than " +
                            std::string(detail::type_name<T>()) + " (" + words + ")");
            }
            return r->value;
        }
        auto *r = static_cast<record *>(detail::allocate_bytes(h_, sizeof(record), alignof(record)));
        if (r == nullptr) throw std::bad_alloc();
        try {
            new (&r->value) T(std::forward<Args>(args)...);
        } catch (...) {
            detail::free_bytes(h_, r, alignof(record));
            throw;
        }
        r->fingerprint = type_fingerprint<T>;
        r->label = record::label_value;
        set_base_handle(h_, r);
        return r->value;
    }

private:
    database(const char *path, const options &o) {
        void *want = o.address;
        if (path != nullptr) {
            if (void *b = detail::recorded_base(path); b != nullptr) {
                want = b;
            } else if (want == nullptr) {
                want = free_slot(o.initial_size);
            }
        }
        int created = 0;
        mavrek_clear_last_error();
        h_ = mavrek_init2(path, &created, want, o.flags | (o.init_key_mutex ? MAVREK_INIT_KEY_MUTEX : 0u),
                          o.initial_size);
        if (h_ == nullptr) {
            const int err = errno;
            const char *why = mavrek_last_error();
            throw error(std::string("mavrek: ") +
                            (why[0] != '\0' ? std::string(why)
                                             : std::string("cannot open ") + (path ? path : "an anonymous region") +
                                                   ": " + std::strerror(err)),
                        err);
        }
        created_ = created != 0;
        if (void *got = mavrek_get_base_address(h_); created_ && want != nullptr && got != want) {
            // Placed elsewhere: the address is taken in this process.
            mavrek_uninit(std::exchange(h_, nullptr));
            if (path != nullptr) ::unlink(path);
            throw error(std::string("mavrek: a new database cannot be placed at ") + detail::hex(want) +
                        ", the system gave " + detail::hex(got) + (path ? "; the new file is removed" : ""));
        }
        try {
            detail::registry()[mavrek_get_base_address(h_)] = h_;
        } catch (...) {
            mavrek_uninit(std::exchange(h_, nullptr));
            throw;
        }
    }

    mavrek_handle_s *h_ = nullptr;
    bool created_ = false;
};

// A standard allocator over a database.  It holds only the database's base
// address, which is valid in every process, and hands out plain pointers,
// valid in every process too since the database is mapped at one address
// everywhere: a container stored in the file works in a new process once
// the database is open there.
template <class T>
class allocator {
public:
    using value_type = T;

    // For the element types a program names; containers make their node
    // allocators with the converting constructor.
    explicit allocator(const void *base) noexcept : base_(base) {
        static_assert(detail::check_persistable<T>(), "mavrek: this element type cannot be kept in a database");
    }
    template <class U>
    allocator(const allocator<U> &other) noexcept : base_(other.base()) {}

    T *allocate(std::size_t n) {
        mavrek_handle_s *h = detail::handle_for(base_);
        if (h == nullptr || n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        void *p = detail::allocate_bytes(h, n * sizeof(T), alignof(T));
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T *>(p);
    }
    void deallocate(T *p, std::size_t) noexcept {
        if (mavrek_handle_s *h = detail::handle_for(base_); h != nullptr) detail::free_bytes(h, p, alignof(T));
    }

    const void *base() const noexcept { return base_; }

    template <class U>
    bool operator==(const allocator<U> &other) const noexcept {
        return base_ == other.base();
    }
    // Spelled out for C++17, which does not derive it from ==.
    template <class U>
    bool operator!=(const allocator<U> &other) const noexcept {
        return base_ != other.base();
    }

private:
    const void *base_;
};

// Hashes for the unordered containers.  A stored container keeps its
// elements where their hash put them, so the hash must be the same in every
// process and every build: strings hash with FNV-1a 64 over their bytes
// (and allow lookup by string_view), other keys with std::hash, which is
// the identity for integers and pointers.
template <class C, class Traits = std::char_traits<C>>
struct string_hash {
    using is_transparent = void;
    std::size_t operator()(std::basic_string_view<C, Traits> s) const noexcept {
        return static_cast<std::size_t>(
            detail::fnv1a(std::string_view(reinterpret_cast<const char *>(s.data()), s.size() * sizeof(C))));
    }
};

namespace detail {
template <class K>
struct hash_for {
    using type = std::hash<K>;
};
template <class C, class Traits, class A>
struct hash_for<std::basic_string<C, Traits, A>> {
    using type = string_hash<C, Traits>;
};
template <class C, class Traits>
struct hash_for<std::basic_string_view<C, Traits>> {
    using type = string_hash<C, Traits>;
};
}  // namespace detail

template <class K>
using hash = typename detail::hash_for<K>::type;

// Strings and containers that live in the database.  Construct them with
// an allocator from database::get_allocator; ordered ones compare with
// std::less<> so that a lookup by string_view or a literal makes no string.
template <class C, class Traits = std::char_traits<C>>
using basic_string = std::basic_string<C, Traits, allocator<C>>;
using string = basic_string<char>;

template <class T>
using vector = std::vector<T, allocator<T>>;
template <class T>
using deque = std::deque<T, allocator<T>>;
template <class T>
using list = std::list<T, allocator<T>>;
template <class K, class V, class Compare = std::less<>>
using map = std::map<K, V, Compare, allocator<std::pair<const K, V>>>;
template <class K, class V, class Compare = std::less<>>
using multimap = std::multimap<K, V, Compare, allocator<std::pair<const K, V>>>;
template <class K, class Compare = std::less<>>
using set = std::set<K, Compare, allocator<K>>;
template <class K, class V, class Hash = hash<K>, class Equal = std::equal_to<>>
using unordered_map = std::unordered_map<K, V, Hash, Equal, allocator<std::pair<const K, V>>>;
template <class K, class Hash = hash<K>, class Equal = std::equal_to<>>
using unordered_set = std::unordered_set<K, Hash, Equal, allocator<K>>;

}  // namespace mavrek
