// Deltas between two copies of a database: the pages of the newer copy that
// differ from the older one, with the identity of both, so that a standby
// holding the older copy becomes the newer one by applying it.
//
// The delta file, all fields little-endian:
//   offset 0   8  magic "MVKDELTA"
//          8   4  version, 1
//         12   4  page size, 4096
//         16   8  the base copy's length
//         24   8  the base copy's checksum (FNV-1a 64 over its bytes, holes as zeros)
//         32   8  the new copy's length
//         40   8  the new copy's checksum
//         48   8  the number of pages that follow
//         56   8  FNV-1a 64 of bytes 0 to 55
//   then each page: its index (8 bytes) and its 4096 bytes (the last page
//   of a copy whose length is not a multiple of 4096 padded with zeros),
//   in increasing order; then FNV-1a 64 of every page record (8 bytes).
#include "delta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

namespace mavrek::tool {
namespace {

constexpr char MAGIC[8] = {'M', 'V', 'K', 'D', 'E', 'L', 'T', 'A'};
constexpr uint32_t VERSION = 1;
constexpr uint64_t PAGE = 4096;

// Written and read as raw bytes, so field order and widths are the file format itself. header_hash
// must stay last, because the header checksum covers exactly the bytes before it.
struct delta_header {
    char magic[8];
    uint32_t version;
    uint32_t page_size;
    uint64_t base_size;
    uint64_t base_hash;
    uint64_t new_size;
    uint64_t new_hash;
    uint64_t pages;
    uint64_t header_hash;
};
// 8 + 4 + 4 + 6 * 8 = 64, so the struct has no padding. A changed field stops the build here
// instead of shifting the bytes on disk.
static_assert(sizeof(delta_header) == 64 && offsetof(delta_header, base_size) == 16 &&
              offsetof(delta_header, new_hash) == 40 && offsetof(delta_header, header_hash) == 56);

// A running checksum: adding data in pieces gives the same h as adding it in one call, which lets
// whole files be hashed page by page. With nothing added, h keeps its starting value.
struct fnv {
    uint64_t h = 0xcbf29ce484222325ull;
    void add(const void *p, std::size_t n) {
        const auto *b = static_cast<const unsigned char *>(p);
        for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ull;
    }
};

// Owns one descriptor and closes it on every return path; -1 means not opened. Copying one would
// close the same descriptor twice.
struct file {
    int fd = -1;
    ~file() {
        if (fd >= 0) ::close(fd);
    }
};

// Fills all of page, with zeros wherever the file has no bytes. For size 5000, index 1 reads 904
// bytes at 4096 and leaves 3192 zeros, while index 2 succeeds without reading. A file that ends
// before size gives false. pread leaves the descriptor's position alone.
bool read_page(int fd, uint64_t size, uint64_t index, unsigned char *page) {
    std::memset(page, 0, PAGE);
    const uint64_t at = index * PAGE;
    if (at >= size) return true;
    const uint64_t want = size - at < PAGE ? size - at : PAGE;
    for (uint64_t done = 0; done < want;) {
        const ssize_t n = ::pread(fd, page + done, want - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<uint64_t>(n);
    }
    return true;
}

// Carries on after short writes and interrupted calls, at the descriptor's current position, so
// successive calls append one after the other.
bool write_all(int fd, const void *p, std::size_t n) {
    const auto *b = static_cast<const char *>(p);
    while (n > 0) {
        const ssize_t w = ::write(fd, b, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        b += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Reads exactly n bytes from the current position and moves past them, which is how apply_delta
// steps from record to record. The end of the file before n bytes is a failure.
bool read_all(int fd, void *p, std::size_t n) {
    auto *b = static_cast<char *>(p);
    while (n > 0) {
        const ssize_t r = ::read(fd, b, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        b += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// The length and checksum of a file, "" or why not.
std::string identity(int fd, uint64_t &size, uint64_t &hash) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::string("cannot look at it: ") + std::strerror(errno);
    size = static_cast<uint64_t>(st.st_size);
    fnv f;
    std::vector<unsigned char> page(PAGE);
    for (uint64_t i = 0; i * PAGE < size; ++i) {
        if (!read_page(fd, size, i, page.data())) return std::string("cannot read it: ") + std::strerror(errno);
        // Only real bytes are hashed, not the padding: a 5000-byte file adds 4096 and then 904.
        // Holes read as zeros, so a sparse file and a fully written one with equal contents have
        // the same identity.
        f.add(page.data(), size - i * PAGE < PAGE ? size - i * PAGE : PAGE);
    }
    hash = f.h;
    return {};
}

}  // namespace

// Each input is read twice, once for its checksum and once for the comparison, so neither may
// change during the call.
std::string write_delta(const std::string &base, const std::string &copy, const std::string &delta,
                        delta_summary &out) {
    file b, c, d;
    if ((b.fd = ::open(base.c_str(), O_RDONLY | O_CLOEXEC)) < 0) return base + ": " + std::strerror(errno);
    if ((c.fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC)) < 0) return copy + ": " + std::strerror(errno);
    delta_header h{};
    std::memcpy(h.magic, MAGIC, sizeof MAGIC);
    h.version = VERSION;
    h.page_size = PAGE;
    if (std::string why = identity(b.fd, h.base_size, h.base_hash); !why.empty()) return base + ": " + why;
    if (std::string why = identity(c.fd, h.new_size, h.new_hash); !why.empty()) return copy + ": " + why;
    const std::string tmp = delta + ".partial";
    // O_EXCL refuses an existing partial file, and this return comes before fail exists, so that
    // file is left in place.
    if ((d.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)) < 0) {
        return tmp + ": " + std::strerror(errno);
    }
    // From here on every failure must go through this, or the partial file stays behind. The
    // message is built before the call, so errno is read before unlink can change it.
    auto fail = [&](const std::string &why) {
        ::unlink(tmp.c_str());
        return why;
    };
    // Reserves the first 64 bytes, since the page count and header checksum are not known yet.
    if (!write_all(d.fd, &h, sizeof h)) return fail(tmp + ": " + std::strerror(errno));
    std::vector<unsigned char> old_page(PAGE), new_page(PAGE);
    fnv body;
    for (uint64_t i = 0; i * PAGE < h.new_size; ++i) {
        if (!read_page(b.fd, h.base_size, i, old_page.data()) || !read_page(c.fd, h.new_size, i, new_page.data())) {
            return fail(std::string("cannot read the copies: ") + std::strerror(errno));
        }
        // Only a page lying wholly inside the base can be skipped. With both copies 5000 bytes
        // long, page 1 would end at 8192, so it is recorded even when equal. Pages past a shorter
        // new copy need no record, as new_size cuts them off.
        if (i * PAGE + PAGE <= h.base_size && std::memcmp(old_page.data(), new_page.data(), PAGE) == 0) continue;
        body.add(&i, sizeof i);
        body.add(new_page.data(), PAGE);
        if (!write_all(d.fd, &i, sizeof i) || !write_all(d.fd, new_page.data(), PAGE)) {
            return fail(tmp + ": " + std::strerror(errno));
        }
        ++h.pages;
    }
    fnv head;
    head.add(&h, offsetof(delta_header, header_hash));
    h.header_hash = head.h;
    // The body checksum goes at the current position, after the last page; pwrite then replaces
    // the reserved header at offset 0 without moving that position. fsync comes before the link,
    // so the contents are flushed before the final name appears.
    if (!write_all(d.fd, &body.h, sizeof body.h) || ::pwrite(d.fd, &h, sizeof h, 0) != sizeof h ||
        ::fsync(d.fd) != 0) {
        return fail(tmp + ": " + std::strerror(errno));
    }
    // link fails when the name already exists, where rename would replace that file.
    if (::link(tmp.c_str(), delta.c_str()) != 0) return fail(delta + ": " + std::strerror(errno));
    ::unlink(tmp.c_str());
    out = {h.pages, h.base_size, h.new_size};
    return {};
}

// The cheap header checks come first, then the hash of the whole base, and only then is an output
// file created.
std::string apply_delta(const std::string &base, const std::string &delta, const std::string &output,
                        delta_summary &out) {
    file b, d, o;
    if ((d.fd = ::open(delta.c_str(), O_RDONLY | O_CLOEXEC)) < 0) return delta + ": " + std::strerror(errno);
    delta_header h{};
    if (!read_all(d.fd, &h, sizeof h)) return delta + ": not a delta (shorter than its header)";
    fnv head;
    head.add(&h, offsetof(delta_header, header_hash));
    if (std::memcmp(h.magic, MAGIC, sizeof MAGIC) != 0) return delta + ": not a delta";
    // Tested before the version, so a header altered in its version field is reported as damaged,
    // not as another version.
    if (h.header_hash != head.h) return delta + ": its header is damaged";
    if (h.version != VERSION || h.page_size != PAGE) return delta + ": a delta of another version";
    if ((b.fd = ::open(base.c_str(), O_RDONLY | O_CLOEXEC)) < 0) return base + ": " + std::strerror(errno);
    uint64_t size = 0, hash = 0;
    if (std::string why = identity(b.fd, size, hash); !why.empty()) return base + ": " + why;
    if (size != h.base_size || hash != h.base_hash) return base + ": not the copy this delta was made against";
    const std::string tmp = output + ".partial";
    // Opened for reading too, because identity reads the finished result back through this
    // descriptor.
    if ((o.fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644)) < 0) {
        return tmp + ": " + std::strerror(errno);
    }
    auto fail = [&](const std::string &why) {
        ::unlink(tmp.c_str());
        return why;
    };
    // The base first, then the pages over it; checked whole before the
    // output takes its name.
    std::vector<unsigned char> page(PAGE);
    for (uint64_t i = 0; i * PAGE < h.new_size; ++i) {
        if (!read_page(b.fd, h.base_size, i, page.data())) return fail(base + ": " + std::strerror(errno));
        bool zeros = true;
        for (unsigned char ch : page) zeros = zeros && ch == 0;
        if (zeros) continue;  // left a hole
        const uint64_t n = h.new_size - i * PAGE < PAGE ? h.new_size - i * PAGE : PAGE;
        if (::pwrite(o.fd, page.data(), n, static_cast<off_t>(i * PAGE)) != static_cast<ssize_t>(n)) {
            return fail(tmp + ": " + std::strerror(errno));
        }
    }
    // Sets the exact length, which skipped zero pages at the end would leave short: with new_size
    // 12288 and only page 0 non-zero, the writes stop at 4096.
    if (::ftruncate(o.fd, static_cast<off_t>(h.new_size)) != 0) return fail(tmp + ": " + std::strerror(errno));
    fnv body;
    uint64_t last = 0;
    for (uint64_t k = 0; k < h.pages; ++k) {
        uint64_t index = 0;
        if (!read_all(d.fd, &index, sizeof index) || !read_all(d.fd, page.data(), PAGE)) {
            return fail(delta + ": cut short");
        }
        // Strictly increasing indexes also exclude duplicates. The k > 0 test lets page 0 come
        // first, since last starts at 0.
        if (index * PAGE >= h.new_size || (k > 0 && index <= last)) return fail(delta + ": a page out of place");
        last = index;
        body.add(&index, sizeof index);
        body.add(page.data(), PAGE);
        // Drops the padding of a partial last page: for new_size 5000, index 1 writes 904 bytes,
        // though the body checksum covers all 4096. Zero pages are written here as well, since the
        // base may have left other bytes beneath them.
        const uint64_t n = h.new_size - index * PAGE < PAGE ? h.new_size - index * PAGE : PAGE;
        if (::pwrite(o.fd, page.data(), n, static_cast<off_t>(index * PAGE)) != static_cast<ssize_t>(n)) {
            return fail(tmp + ": " + std::strerror(errno));
        }
    }
    uint64_t stored = 0;
    // The pages are already in the partial file by now; a mismatch discards it through fail.
    if (!read_all(d.fd, &stored, sizeof stored) || stored != body.h) return fail(delta + ": its pages are damaged");
    if (char extra; ::read(d.fd, &extra, 1) != 0) return fail(delta + ": bytes after its end");
    if (std::string why = identity(o.fd, size, hash); !why.empty()) return fail(tmp + ": " + why);
    if (size != h.new_size || hash != h.new_hash) return fail(delta + ": the result is not the copy it was made from");
    if (::fsync(o.fd) != 0) return fail(tmp + ": " + std::strerror(errno));
    if (::link(tmp.c_str(), output.c_str()) != 0) return fail(output + ": " + std::strerror(errno));
    ::unlink(tmp.c_str());
    out = {h.pages, h.base_size, h.new_size};
    return {};
}

}  // namespace mavrek::tool
