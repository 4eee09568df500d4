// The floor of growth on a file: no allocator at all.  A file sized and
// reserved (fallocate) up front is mapped shared, and each "allocation" is
// the next 16-byte-aligned piece of it, so that the growth workload's loop
// measures only the first touches of fresh pages of a file with space
// reserved: what any heap growing in a file pays at least.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "workloads.hpp"

namespace {

class floor_heap {
public:
    using ref = void *;
    static constexpr bool persistent = false;

    explicit floor_heap(const peers::args &a) : path_(a.str("path")), len_(a.num("pool")) {
        unlink(path_.c_str());
        fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd_ < 0) peers::die("open of the floor's file");
        if (fallocate(fd_, 0, 0, static_cast<off_t>(len_)) != 0) peers::die("fallocate of the floor's file");
        void *p = mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (p == MAP_FAILED) peers::die("mmap of the floor's file");
        base_ = static_cast<char *>(p);
    }
    ~floor_heap() {
        munmap(base_, len_);
        close(fd_);
        unlink(path_.c_str());
    }
    floor_heap(const floor_heap &) = delete;
    floor_heap &operator=(const floor_heap &) = delete;

    void *alloc(size_t n) {
        const uint64_t at = used_;
        used_ += (n + 15) & ~uint64_t{15};
        if (used_ > len_) peers::die("the floor's file is full (pool= too small)");
        return base_ + at;
    }
    void release(void *) {}
    void *resize(void *, size_t, size_t) { peers::die("the floor does not resize"); }
    void *addr(void *p) { return p; }

private:
    std::string path_;
    uint64_t len_;
    int fd_ = -1;
    char *base_ = nullptr;
    uint64_t used_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
    const auto a = peers::args::parse(argc, argv);
    if (a.workload != "growth") {
        std::fprintf(stderr, "peer: the floor runs only the growth workload\n");
        return 2;
    }
    return peers::run_growth<floor_heap>(a);
}
