// Fuzz target: a database file of arbitrary bytes is opened (mapped
// privately, so nothing reaches the file), its recorded base read, and the
// heap checker run over it.  Whatever the bytes say, the open maps the
// region only at the base the header records, or refuses; the checker
// reads only inside the region and never aborts.  Neither may crash.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "heap/heap.h"
#include "mavrek.h"

namespace {

void quiet(void *, int, int, int, const char *) {}

const std::string &scratch_file() {
    static const std::string path = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "mavrek-fuzz-XXXXXX").string();
        const int fd = mkstemp(tmpl.data());
        if (fd < 0) std::abort();
        ::close(fd);
        return tmpl;
    }();
    return path;
}

bool count_violation(void *arg, const mavrek::heap::heap_violation &) {
    ++*static_cast<std::size_t *>(arg);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    mavrek_trace_set_sink(quiet, nullptr);
    const std::string &path = scratch_file();
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) std::abort();
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    ::close(fd);

    (void)mavrek_base_ptr_get(path.c_str());
    int created = -1;
    mavrek_handle_s *h = mavrek_init2(path.c_str(), &created, nullptr, MAVREK_MAP_PRIVATE, 0);
    if (h == nullptr) return 0;
    if (created != 0) std::abort();  // an existing file is never created anew
    std::size_t violations = 0;
    mavrek::heap::check_heap_each(h, count_violation, &violations);
    if (mavrek_uninit(h) != 0) std::abort();
    return 0;
}
