// The volatile heaps: the process's own malloc, free and realloc.  This one
// source is built three times: plain (glibc's malloc), linked against
// libjemalloc and linked against libmimalloc, each of which replaces the
// process's malloc when it is linked in.  PEER_MALLOC_LIBRARY names the
// shared object that must provide malloc; the program checks it at start
// and refuses to run otherwise, so a silent fall-back to glibc cannot pass
// for a peer.
#include <dlfcn.h>

#include "workloads.hpp"

#ifndef PEER_MALLOC_LIBRARY
#error "PEER_MALLOC_LIBRARY must name the library that provides malloc"
#endif

namespace {

struct malloc_heap {
    using ref = void *;
    static constexpr bool persistent = false;

    explicit malloc_heap(const peers::args &) {}

    void *alloc(size_t n) {
        void *p = std::malloc(n);
        if (p == nullptr) peers::die("malloc failed");
        return p;
    }
    void release(void *p) { std::free(p); }
    void *resize(void *p, size_t, size_t n) {
        void *q = std::realloc(p, n);
        if (q == nullptr) peers::die("realloc failed");
        return q;
    }
    void *addr(void *p) { return p; }
};

// The file name of the shared object whose malloc this process calls.
std::string malloc_provider() {
    void *sym = dlsym(RTLD_DEFAULT, "malloc");
    Dl_info info{};
    if (sym == nullptr || dladdr(sym, &info) == 0 || info.dli_fname == nullptr) return "unknown";
    const char *slash = std::strrchr(info.dli_fname, '/');
    return slash != nullptr ? slash + 1 : info.dli_fname;
}

}  // namespace

int main(int argc, char **argv) {
    const auto a = peers::args::parse(argc, argv);
    const std::string provider = malloc_provider();
    if (provider.find(PEER_MALLOC_LIBRARY) == std::string::npos) {
        std::fprintf(stderr, "peer: malloc comes from %s, not %s\n", provider.c_str(), PEER_MALLOC_LIBRARY);
        return 3;
    }
    std::printf("@ info malloc_from=%s\n", provider.c_str());
    return peers::run_common<malloc_heap>(a);
}
