// PMDK's libpmemobj: a pool file of the size given at creation (pool=;
// a pool does not grow), allocating with pmemobj_alloc, pmemobj_free and
// pmemobj_realloc.  The caller keeps each block's offset in the pool; the
// pool's id is the same for every block.  Whether the library treats the
// file as persistent memory (PMEM_IS_PMEM_FORCE=1: flushes by cache-line
// instructions, no msync) is reported on an info line.
#include <libpmemobj.h>

#include "workloads.hpp"

namespace {

constexpr const char *layout = "mavrek-bench-peers";

class pmemobj_heap {
public:
    using ref = uint64_t;
    static constexpr bool persistent = true;

    explicit pmemobj_heap(const peers::args &a) : path_(a.str("path")) {
        unlink(path_.c_str());
        pop_ = pmemobj_create(path_.c_str(), layout, static_cast<size_t>(a.num("pool")), 0600);
        if (pop_ == nullptr) fail("pmemobj_create");
        find_uuid();
    }
    ~pmemobj_heap() {
        if (pop_ != nullptr) pmemobj_close(pop_);
        unlink(path_.c_str());
    }
    pmemobj_heap(const pmemobj_heap &) = delete;
    pmemobj_heap &operator=(const pmemobj_heap &) = delete;

    uint64_t alloc(size_t n) {
        PMEMoid oid;
        if (pmemobj_alloc(pop_, &oid, n, 0, nullptr, nullptr) != 0) fail("pmemobj_alloc (pool= too small?)");
        return oid.off;
    }
    void release(uint64_t off) {
        PMEMoid oid{uuid_, off};
        pmemobj_free(&oid);
    }
    uint64_t resize(uint64_t off, size_t, size_t n) {
        PMEMoid oid{uuid_, off};
        if (pmemobj_realloc(pop_, &oid, n, 0) != 0) fail("pmemobj_realloc");
        return oid.off;
    }
    void *addr(uint64_t off) { return reinterpret_cast<char *>(pop_) + off; }
    uint64_t keep(uint64_t off) const { return off; }
    uint64_t found(uint64_t off) const { return off; }

    void close() {
        pmemobj_close(pop_);
        pop_ = nullptr;
    }
    void reopen() {
        pop_ = pmemobj_open(path_.c_str(), layout);
        if (pop_ == nullptr) fail("pmemobj_open");
    }
    peers::file_size file() const { return peers::size_of(path_); }

private:
    [[noreturn]] static void fail(const char *what) {
        std::fprintf(stderr, "peer: %s: %s\n", what, pmemobj_errormsg());
        std::exit(2);
    }
    // The pool's id, as every PMEMoid of this pool carries it.
    void find_uuid() {
        PMEMoid root = pmemobj_root(pop_, 8);
        if (OID_IS_NULL(root)) fail("pmemobj_root");
        uuid_ = root.pool_uuid_lo;
    }

    std::string path_;
    PMEMobjpool *pop_ = nullptr;
    uint64_t uuid_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
    const char *force = std::getenv("PMEM_IS_PMEM_FORCE");
    std::printf("@ info pmem_is_pmem_force=%s\n", force != nullptr && *force != '\0' ? force : "unset");
    return peers::run_common<pmemobj_heap>(peers::args::parse(argc, argv));
}
