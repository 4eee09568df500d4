// C++ interface over mavrek.h: an owning database handle, guards for the key
// mutex and snapshots, a typed root object, and a standard allocator whose
// containers live in the database file and are found again after a restart.
//
//   auto db = mavrek::database::open("phonebook.mvk");
//   using book = std::map<mavrek::string, mavrek::string, std::less<>,
//                         mavrek::allocator<std::pair<const mavrek::string, mavrek::string>>>;
//   book &b = db.root<book>(db.get_allocator<book::value_type>());
//   b.emplace(mavrek::string("ada", db.get_allocator<char>()), ...);
//
// Everything a container stores must itself live in the database: keep
// strings as mavrek::string, never std::string or std::string_view.
//
// Header-only; link against libmavrek.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "mavrek.h"

namespace mavrek {

// An open that failed; the trace messages say why.
class error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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

// What root<T>() keeps in base_handle: the object behind a small label, so
// that a database made with another root type is refused, not misread.
template <class T>
struct root_record {
    static constexpr uint64_t magic = 0x6D76726B726F6F74;  // "mvrkroot"
    uint64_t label;
    uint64_t size;
    T value;
};

}  // namespace detail

// The key mutex in the database header, usable with std::lock_guard.
class key_mutex {
public:
    explicit key_mutex(mavrek_handle_s *h) : h_(h) {}
    // Once per database, before any process locks it.
    void init() { mavrek_init_key_mutex(h_); }
    void lock() { mavrek_lock_key_mutex(h_); }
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

template <class T>
class allocator;

// An open database: closed when the object goes.  Move-only.
class database {
public:
    struct options {
        uint32_t flags = MAVREK_MAP_SHARED;
        void *address = nullptr;         // null: the default address for files
        uint64_t initial_size = 1 << 20;  // of a new database
    };

    static database open(const std::string &path, const options &o) { return database(path.c_str(), o); }
    static database open(const std::string &path) { return database(path.c_str(), options{}); }
    // A region of anonymous memory, shared with children forked later.
    static database anonymous(const options &o) { return database(nullptr, o); }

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
    void sync() { mavrek_msync(h_); }
    // Catches up with growth that another process made.
    void remap() { mavrek_remap(h_); }

    mavrek::key_mutex key_mutex() const { return mavrek::key_mutex(h_); }
    snapshot_guard snapshot() const { return snapshot_guard(h_); }

    template <class T>
    allocator<T> get_allocator() const {
        return allocator<T>(base());
    }

    // The database's root object, constructed from `args` on first use and
    // kept in the header's base handle.  Throws when the database holds a
    // root of another size, or when there is no room.
    template <class T, class... Args>
    T &root(Args &&...args) {
        using record = detail::root_record<T>;
        auto *r = static_cast<record *>(get_base_handle(h_));
        if (r != nullptr) {
            if (r->label != record::magic || r->size != sizeof(T)) {
                throw error("mavrek: the database's root is of another type");
            }
            return r->value;
        }
        r = static_cast<record *>(file_malloc(h_, sizeof(record)));
        if (r == nullptr) throw std::bad_alloc();
        try {
            new (&r->value) T(std::forward<Args>(args)...);
        } catch (...) {
            file_free(h_, r);
            throw;
        }
        r->size = sizeof(T);
        r->label = record::magic;
        set_base_handle(h_, r);
        return r->value;
    }

private:
    database(const char *path, const options &o) {
        int created = 0;
        h_ = mavrek_init2(path, &created, o.address, o.flags, o.initial_size);
        if (h_ == nullptr) throw error(std::string("mavrek: cannot open ") + (path ? path : "an anonymous region"));
        created_ = created != 0;
        detail::registry()[mavrek_get_base_address(h_)] = h_;
    }

    mavrek_handle_s *h_ = nullptr;
    bool created_ = false;
};

// A standard allocator over a database.  It holds only the database's base
// address, which is valid in every process, so a container stored in the
// file works in a new process once the database is open there.
template <class T>
class allocator {
public:
    using value_type = T;

    explicit allocator(const void *base) noexcept : base_(base) {}
    template <class U>
    allocator(const allocator<U> &other) noexcept : base_(other.base()) {}

    T *allocate(std::size_t n) {
        mavrek_handle_s *h = detail::handle_for(base_);
        if (h == nullptr || n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        void *p = file_malloc(h, n * sizeof(T));
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T *>(p);
    }
    void deallocate(T *p, std::size_t) noexcept {
        if (mavrek_handle_s *h = detail::handle_for(base_); h != nullptr) file_free(h, p);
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

// A string whose characters live in the database.
using string = std::basic_string<char, std::char_traits<char>, allocator<char>>;

}  // namespace mavrek
