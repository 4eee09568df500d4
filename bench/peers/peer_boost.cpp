// Boost.Interprocess: a managed_mapped_file, allocating through its segment
// manager (allocate / deallocate, the default rbtree_best_fit algorithm
// with its interprocess mutex, as a user of the library gets it).  Its
// file has the size given at creation (pool=) and cannot grow while
// mapped, so every workload sizes it up front.  Resizing uses the
// documented allocation_command: expand forward in place when the next
// block is free, otherwise a new block, a copy and a release of the old.
#include <boost/interprocess/managed_mapped_file.hpp>
#include <memory>
#include <new>

#include "workloads.hpp"

namespace {

namespace bip = boost::interprocess;

class boost_heap {
public:
    using ref = void *;
    static constexpr bool persistent = true;

    explicit boost_heap(const peers::args &a) : path_(a.str("path")) {
        unlink(path_.c_str());
        file_ = std::make_unique<bip::managed_mapped_file>(bip::create_only, path_.c_str(),
                                                           static_cast<size_t>(a.num("pool")));
        seg_ = file_->get_segment_manager();
    }
    ~boost_heap() {
        file_.reset();
        unlink(path_.c_str());
    }
    boost_heap(const boost_heap &) = delete;
    boost_heap &operator=(const boost_heap &) = delete;

    void *alloc(size_t n) {
        void *p = seg_->allocate(n, std::nothrow);
        if (p == nullptr) peers::die("managed_mapped_file: out of space (pool= too small)");
        return p;
    }
    void release(void *p) { seg_->deallocate(p); }
    void *resize(void *p, size_t old_n, size_t n) {
        auto received = static_cast<bip::managed_mapped_file::size_type>(n);
        char *reuse = static_cast<char *>(p);
        char *q = seg_->allocation_command<char>(bip::expand_fwd | bip::allocate_new | bip::nothrow_allocation,
                                                 n, received, reuse);
        if (q == nullptr) peers::die("managed_mapped_file: out of space in resize");
        if (q != p) {
            std::memcpy(q, p, std::min(old_n, n));
            seg_->deallocate(p);
        }
        return q;
    }
    void *addr(void *p) { return p; }
    // A block's name that survives a reopen (the file may map elsewhere).
    uint64_t keep(void *p) const { return static_cast<uint64_t>(file_->get_handle_from_address(p)); }
    void *found(uint64_t k) const {
        return file_->get_address_from_handle(static_cast<bip::managed_mapped_file::handle_t>(k));
    }

    void close() { file_.reset(); }
    void reopen() {
        file_ = std::make_unique<bip::managed_mapped_file>(bip::open_only, path_.c_str());
        seg_ = file_->get_segment_manager();
    }
    peers::file_size file() const { return peers::size_of(path_); }

private:
    std::string path_;
    std::unique_ptr<bip::managed_mapped_file> file_;
    bip::managed_mapped_file::segment_manager *seg_ = nullptr;
};

}  // namespace

int main(int argc, char **argv) {
    try {
        return peers::run_common<boost_heap>(peers::args::parse(argc, argv));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "peer: Boost.Interprocess: %s\n", e.what());
        return 2;
    }
}
