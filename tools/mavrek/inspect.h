// The inspector's view of a database file: the file and its header as they
// are on disk, a private mapping at the recorded base (nothing the tool does
// reaches the file), and a model of the heap read with every address
// checked against the region before it is read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mavrek.h"
#include "mavrek_inspect.h"

namespace mavrek::tool {

// An address or a size in hex, as every report writes it: 0x....
std::string hex(uint64_t v);

// x86-64 with four-level page tables: user addresses lie below 128 TiB.
constexpr uint64_t USER_SPACE_END = uint64_t{1} << 47;

// ---- trace messages -------------------------------------------------------

struct trace_message {
    int unit;
    int index;
    int level;
    std::string text;
};

// Collects every message of the library while it is installed, so that
// none reaches the terminal in the middle of the tool's output.
class trace_collector {
public:
    trace_collector();
    ~trace_collector();
    trace_collector(const trace_collector &) = delete;
    trace_collector &operator=(const trace_collector &) = delete;

    const std::vector<trace_message> &messages() const { return messages_; }
    // The text of the last message at error level or worse, or "".
    std::string last_error() const;

private:
    static void sink(void *arg, int unit, int index, int level, const char *text);
    std::vector<trace_message> messages_;
};

// The process's collector, installed on first use.
trace_collector &library_trace();

// ---- the file and its header ---------------------------------------------

// The library's reasons for refusing an open, the last words of its
// message 100: a refusal of the tool names its file's with the same words
// and adds what it found.
namespace reason {
constexpr const char *no_header = "not a database file: no header";
constexpr const char *creation_in_progress = "creation in progress";
constexpr const char *creation_never_finished = "creation never finished";
constexpr const char *shorter_than_header = "file shorter than its header says";
constexpr const char *state_not_inside = "not a database file: its heap state is not inside it";
}  // namespace reason

// What the first bytes of a file are.
enum class header_kind {
    database,      // a header whose creation finished (it may still be damaged)
    unfinished,    // a database whose creation has not finished (or was cut short)
    not_database,  // no header at all, or bytes no creation writes
};

struct file_facts {
    std::string path;
    struct stat st {};
    bool have_header = false;  // the file holds the 96 header bytes
    mavrek_header_s header{};  // as stored in the file
    header_kind kind = header_kind::not_database;
    // One of reason::..., or null when the header can be opened.
    const char *why = nullptr;
    // What was found, in detail.
    std::vector<std::string> problems;

    // Why the file is refused, in one line: the reason, then the details
    // in parentheses; "" when it is not refused.
    std::string refusal() const;

    uint64_t region_size() const {
        return reinterpret_cast<uint64_t>(header.end) - reinterpret_cast<uint64_t>(header.base);
    }
    uint64_t disk_bytes() const { return static_cast<uint64_t>(st.st_blocks) * 512; }
};

// Reads the file's status and header with plain reads (no mapping), tells
// what kind of header it is and judges a database's.  False, with `error`,
// when the file cannot be read.
bool read_file_facts(const std::string &path, file_facts &out, std::string &error);

// ---- the open database ----------------------------------------------------

class database {
public:
    // Maps the file privately at its recorded base.  Null, with `error`,
    // when the header was judged unusable, the base is taken in this
    // process or the library refused the open.
    static std::unique_ptr<database> open(const file_facts &facts, std::string &error);
    ~database();
    database(const database &) = delete;
    database &operator=(const database &) = delete;

    mavrek_handle_s *handle() const { return h_; }
    uintptr_t base() const { return reinterpret_cast<uintptr_t>(h_->header->base); }
    // One past the last byte this process has mapped.
    uintptr_t end() const { return base() + h_->state->heap_len + heap::REGION_HEADER_PAGE; }
    uintptr_t mspace() const { return reinterpret_cast<uintptr_t>(h_->header->mspace); }

private:
    explicit database(mavrek_handle_s *h) : h_(h) {}
    mavrek_handle_s *h_;
};

struct violation {
    uintptr_t address;
    std::string what;
    std::string part;  // "heap", "tracker" or "undo log"
};

// Every violation the library's checker finds in the header and the heap,
// in the order it finds them.
std::vector<violation> check_heap(const database &db);
// Every violation it finds in a tracker record or an undo-log record of the
// database, checked as the handle's own.
std::vector<violation> check_tracker(const database &db, uintptr_t record);
std::vector<violation> check_undo_log(const database &db, uintptr_t record);

// ---- a bounds-checked model of the heap ---------------------------------

// The region as this process maps it: what the model may read.
using region_bounds = heap::read_bounds;

struct segment_info {
    uintptr_t base;
    uint64_t size;
    uint32_t sflags;
    uintptr_t record;  // where its record is stored
};

struct chunk_info {
    uintptr_t addr;
    uint64_t size;
    bool in_use;

    uintptr_t mem() const { return addr + heap::MEM_OFFSET; }
    uint64_t usable() const { return size - heap::CHUNK_OVERHEAD; }
};

struct tracker_entry {
    uint32_t index;
    uint64_t callsite;
    uint32_t allocs;
    uint32_t bytes;
};

struct tracker_info {
    uintptr_t address;
    memory_tracker_s record;
    std::vector<tracker_entry> entries;  // the used slots among 0 .. entry_count - 1
};

struct undo_entry {
    uint64_t address;
    uint64_t value;
};

struct undo_log_info {
    uintptr_t address;
    uintptr_t block;  // the block that holds it
    int32_t count;
    bool count_valid;  // 0 <= count <= 64
    std::vector<undo_entry> entries;
};

enum class block_kind { heap_state, segment_record, tracker_record, tracker_area, block };
const char *kind_name(block_kind k);

class heap_model {
public:
    // Reads the state, the segment chain and every chunk; false, with
    // `error`, at the first thing that does not fit the region.
    bool build(const region_bounds &r, uintptr_t msp, std::string &error);

    const region_bounds &bounds() const { return r_; }
    const heap::malloc_state &state() const { return st_; }
    uintptr_t msp() const { return msp_; }
    const std::vector<segment_info> &segments() const { return segs_; }
    // Every chunk but the top and fenceposts, in address order.
    const std::vector<chunk_info> &chunks() const { return chunks_; }
    uintptr_t top() const { return reinterpret_cast<uintptr_t>(st_.top); }
    uintptr_t dv() const { return reinterpret_cast<uintptr_t>(st_.dv); }

    // The in-use chunk whose block starts at `mem`, or null.
    const chunk_info *block_at(uintptr_t mem) const;
    // The in-use chunk whose usable bytes hold `a`, or null.
    const chunk_info *block_containing(uintptr_t a) const;

    // The tracker record at `mem`, or the reason it is none.
    std::optional<tracker_info> tracker_at(uintptr_t mem, std::string *why = nullptr) const;
    // Every valid tracker record of the heap, in address order.
    std::vector<uintptr_t> find_trackers() const;
    // Every undo-log record found inside an in-use block.
    std::vector<undo_log_info> find_undo_logs() const;

    uint32_t trailer(const chunk_info &c) const;
    // The call site the tracker's entry `index` names, or 0.
    uint64_t callsite(const tracker_info &t, uint32_t index) const;
    block_kind kind(const chunk_info &c, const std::vector<uintptr_t> &trackers) const;

private:
    region_bounds r_;
    uintptr_t msp_ = 0;
    heap::malloc_state st_{};
    std::vector<segment_info> segs_;
    std::vector<chunk_info> chunks_;
};

}  // namespace mavrek::tool
