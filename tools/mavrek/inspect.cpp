/*
 * Judges a database file with plain reads, maps it only when that judgement is favourable, and
 * then models its heap from checked copies. read_file_facts fills a file_facts; database::open
 * turns down one whose `why` is set and otherwise hands out an owner of the library's handle.
 * heap_model::build must succeed before the model's lookups mean anything, since they search the
 * chunk list it sorts. The tracker and undo-log searches start from those chunks, and
 * check_tracker and check_undo_log lend a record to the handle for the library's checker. The
 * trace collector supplies the library's own words when an open fails.
 */
#include "inspect.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

namespace mavrek::tool {

std::string hex(uint64_t v) {
    char buf[24];
    // The longest result is "0x", 16 digits and the terminator, 19 bytes, so the buffer never
    // truncates; 4096 gives 0x1000.
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
    return buf;
}

namespace {

using heap::HEAP_AREA_OFFSET;
using heap::REGION_HEADER_PAGE;

uint64_t u(const void *p) { return reinterpret_cast<uint64_t>(p); }

// The header's words as a finished creation writes them: what is wrong
// with them, whatever `initialized` says and however long the file is.
std::vector<std::string> word_problems(const mavrek_header_s &h) {
    std::vector<std::string> p;
    const uint64_t base = u(h.base), data_start = u(h.data_start), end = u(h.end), msp = u(h.mspace);
    if (base == 0) {
        p.push_back("base is null");
    } else if (base % REGION_HEADER_PAGE != 0) {
        p.push_back("base " + hex(base) + " is not page-aligned");
    } else if (base >= USER_SPACE_END) {
        p.push_back("base " + hex(base) + " lies outside the user address space");
    }
    // The other words are judged relative to base, so a bad base would only add follow-on
    // complaints. Past this point base lies below 2^47 and base + 4096 cannot overflow.
    if (!p.empty()) return p;
    if (data_start != base + REGION_HEADER_PAGE) p.push_back("data_start " + hex(data_start) + " is not base + 4096");
    // An end of exactly base + 4096 passes here; whether a heap state fits is left to the
    // placement check below.
    if (end < base + REGION_HEADER_PAGE) {
        p.push_back("end " + hex(end) + " lies below data_start");
    } else if (end > USER_SPACE_END) {
        p.push_back("end " + hex(end) + " lies outside the user address space");
    }
    // Asked even when end was found bad, so that one report can name both problems.
    const heap::state_place place = heap::state_placement(base, end, msp);
    if (place == heap::state_place::outside) {
        p.push_back("mspace " + hex(msp) + " does not lie in the heap area");
    } else if (place == heap::state_place::no_room) {
        p.push_back("mspace " + hex(msp) + " leaves no room for the heap state before end");
    }
    return p;
}

bool all_zero(const mavrek_header_s &h) {
    const auto *b = reinterpret_cast<const unsigned char *>(&h);
    // Looks at every byte, because `initialized` is 0 in a half-written header too.
    // read_file_facts uses the difference to tell an empty header from an unfinished creation.
    return std::all_of(b, b + sizeof h, [](unsigned char c) { return c == 0; });
}

}  // namespace

// ---- trace messages -------------------------------------------------------

trace_collector::trace_collector() { mavrek_trace_set_sink(&sink, this); }
// Sets the sink to null rather than back to an earlier one, so collectors do not nest.
trace_collector::~trace_collector() { mavrek_trace_set_sink(nullptr, nullptr); }

void trace_collector::sink(void *arg, int unit, int index, int level, const char *text) {
    // A null text becomes an empty message. Trailing newlines and spaces go because the text is
    // later placed inside a line of the tool's own.
    std::string t = text != nullptr ? text : "";
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    static_cast<trace_collector *>(arg)->messages_.push_back({unit, index, level, std::move(t)});
}

trace_collector &library_trace() {
    // Constructed on the first call, which is what installs the sink; a message sent before that
    // is not collected.
    static trace_collector collector;
    return collector;
}

std::string trace_collector::last_error() const {
    // Searches from the newest message back, as the list is never emptied and may hold errors of
    // earlier calls. Lower levels are graver: if the last two messages have levels 3 and 6, the 6
    // is passed over.
    for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
        if (it->level <= 3) return it->text;
    }
    return {};
}

// ---- the file and its header ---------------------------------------------

bool read_file_facts(const std::string &path, file_facts &out, std::string &error) {
    // A reused `out` keeps nothing of an earlier file, and kind stays not_database until a later
    // step finds better.
    out = file_facts{};
    out.path = path;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    if (::fstat(fd, &out.st) != 0) {
        error = std::string("cannot read its status: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    if (!S_ISREG(out.st.st_mode)) {
        error = "not a regular file";
        ::close(fd);
        return false;
    }
    const auto size = static_cast<uint64_t>(out.st.st_size);
    // A shorter file is not a read failure: have_header stays false, and the judgement below
    // reports the size.
    if (size >= sizeof(mavrek_header_s)) {
        ssize_t n = ::pread(fd, &out.header, sizeof out.header, 0);
        // errno is meaningful only when pread returns -1. A file cut short after the fstat gives a
        // smaller count, which gets its own words.
        if (n != static_cast<ssize_t>(sizeof out.header)) {
            error = std::string("cannot read its header: ") + (n < 0 ? std::strerror(errno) : "short read");
            ::close(fd);
            return false;
        }
        out.have_header = true;
    }
    // The head of the chunk that should hold the heap state.
    uint64_t state_head = 0;
    bool have_state_head = false;
    if (out.have_header) {
        // The head is the 8 bytes just before the state, here turned from an address into a file
        // offset: base 0x40000000 and mspace 0x40001010 give 0x1008. The unsigned subtraction
        // wraps when mspace is below base + 8, so `off` counts only after the comparison that
        // follows.
        const uint64_t off = u(out.header.mspace) - u(out.header.base) - 8;
        if (u(out.header.mspace) >= u(out.header.base) + 8 && off + 8 <= size) {
            have_state_head = ::pread(fd, &state_head, 8, static_cast<off_t>(off)) == 8;
        }
    }
    // A file whose creation has not finished, held exclusively: its
    // creator is still at work (the library's open waits a few seconds for
    // it, then gives up with the same words).
    bool creator_holds_it = false;
    if (!(out.have_header && out.header.initialized == 1 && size >= REGION_HEADER_PAGE)) {
        // A shared request conflicts only with an exclusive holder, so two inspections at once do
        // not take each other for a creator. LOCK_NB makes it return at once instead of waiting.
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
            ::flock(fd, LOCK_UN);
        } else {
            // A lock request that fails for another reason does not count as a creator at work.
            creator_holds_it = errno == EWOULDBLOCK;
        }
    }
    ::close(fd);

    // The library's judgement, in its order: the lock, the header page,
    // the words, the file's length, the heap state's chunk.
    auto refuse = [&](const char *why, std::vector<std::string> details) {
        // Returns true because a refusal is a result: the file was read and judged. A caller has
        // to look at `why` as well as at the return value.
        out.why = why;
        out.problems = std::move(details);
        return true;
    };
    // Tested before the header is judged, since a creator still at work may have written only part
    // of it.
    if (creator_holds_it) {
        out.kind = header_kind::unfinished;
        return refuse(reason::creation_in_progress, {"its creator holds the file's lock"});
    }
    if (!out.have_header) return refuse(reason::no_header, {std::to_string(size) + " bytes, shorter than a header"});
    const mavrek_header_s &h = out.header;
    if (h.initialized != 0 && h.initialized != 1) return refuse(reason::no_header, {"words no creation writes"});
    if (size < REGION_HEADER_PAGE) {
        return refuse(reason::no_header, {std::to_string(size) + " bytes, shorter than the header page (4096)"});
    }
    std::vector<std::string> words = word_problems(h);
    // Wraps when end is below base, but word_problems reports that case, and both comparisons with
    // size below come after the test of `words`.
    const uint64_t region = u(h.end) - u(h.base);
    if (h.initialized == 0) {
        if (all_zero(h)) return refuse(reason::no_header, {"its header is all zeros"});
        // A zero in `initialized` proves little by itself. The file counts as unfinished only if
        // the other words are sound and the region fits in it; otherwise kind stays not_database.
        if (!words.empty() || region > size) return refuse(reason::no_header, {"words no creation writes"});
        out.kind = header_kind::unfinished;
        return refuse(reason::creation_never_finished, {"initialized is 0"});
    }
    // Set before the words are judged, so a finished header with damaged words is refused and
    // still counts as a database.
    out.kind = header_kind::database;
    if (!words.empty()) return refuse(reason::no_header, std::move(words));
    if (region > size) {
        return refuse(reason::shorter_than_header, {"the region is " + std::to_string(region) +
                                                    " bytes, the file " + std::to_string(size)});
    }
    if (have_state_head && !heap::state_chunk_head_ok(state_head)) {
        return refuse(reason::state_not_inside, {"mspace " + hex(u(h.mspace)) +
                                                 " does not point at a heap state (its chunk's head is " +
                                                 hex(state_head) + ")"});
    }
    return true;
}

std::string file_facts::refusal() const {
    if (why == nullptr) return {};
    std::string details;
    // The separator goes before each problem but the first, so two of them read "reason (first;
    // second)".
    for (const std::string &p : problems) details += (details.empty() ? "" : "; ") + p;
    return details.empty() ? why : std::string(why) + " (" + details + ")";
}

// ---- the open database ----------------------------------------------------

std::unique_ptr<database> database::open(const file_facts &facts, std::string &error) {
    // What follows relies on a header that passed: region_size() would wrap if end lay below base.
    if (facts.why != nullptr) {
        error = facts.refusal();
        return nullptr;
    }
    // The base is fetched anew and compared with the header read earlier, so a file whose base
    // changed in between is refused instead of being opened on stale facts.
    void *base = mavrek_base_ptr_get(facts.path.c_str());
    if (base == nullptr || base != facts.header.base) {
        error = "cannot read the base address";
        return nullptr;
    }
    const uint64_t len = facts.region_size();
    // Asked before the open, so that the error can name the range and say whether it is taken
    // (EEXIST) or cannot be mapped for another reason.
    if (int err = 0; mavrek_address_range_free(u(base), len, &err) == 0) {
        error = "the database's address range " + hex(u(base)) + "-" + hex(u(base) + len) +
                (err == EEXIST ? " is taken in this process" : std::string(" cannot be mapped: ") + std::strerror(err));
        return nullptr;
    }
    int created = 0;
    // Open only: what a dead creator left is never laid anew by a look.
    mavrek_handle_s *h = mavrek_init2(facts.path.c_str(), &created, base, MAVREK_MAP_PRIVATE | MAVREK_OPEN_ONLY, 0);
    if (h == nullptr) {
        const std::string why = library_trace().last_error();
        error = "the library refused to open it" + (why.empty() ? std::string() : ": " + why);
        return nullptr;
    }
    // db owns the handle before the last check, so returning null from there still runs the
    // destructor and releases it.
    std::unique_ptr<database> db(new database(h));
    if (created != 0 || h->header->base != base) {
        error = "the database was not found where its header says";
        return nullptr;
    }
    return db;
}

database::~database() { mavrek_uninit(h_); }

namespace {

int collect_violation(void *arg, unsigned kind, const void *address, const char *text) {
    const char *part = kind == MAVREK_CHECK_TRACKER ? "tracker" : kind == MAVREK_CHECK_UNDO ? "undo log" : "heap";
    // The text is stored as a std::string, so the caller's buffer need not outlive this call.
    static_cast<std::vector<violation> *>(arg)->push_back({u(address), text, part});
    return 1;
}

}  // namespace

std::vector<violation> check_heap(const database &db) {
    std::vector<violation> out;
    mavrek_check(db.handle(), MAVREK_CHECK_HEAP, collect_violation, &out);
    return out;
}

std::vector<violation> check_tracker(const database &db, uintptr_t record) {
    std::vector<violation> out;
    mavrek_handle_s *h = db.handle();
    // The checker works on the handle's own tracker, so the record is lent to it for one call.
    // Setting the field back to null keeps later calls from following it.
    h->tracker = reinterpret_cast<memory_tracker_s *>(record);
    mavrek_check(h, MAVREK_CHECK_TRACKER, collect_violation, &out);
    h->tracker = nullptr;
    return out;
}

std::vector<violation> check_undo_log(const database &db, uintptr_t record) {
    std::vector<violation> out;
    mavrek_handle_s *h = db.handle();
    // The same loan, through micro_vista. Both functions write to the handle although `db` is
    // const, so two threads must not check one database at the same time.
    h->micro_vista = reinterpret_cast<micro_vista_log_s *>(record);
    mavrek_check(h, MAVREK_CHECK_UNDO, collect_violation, &out);
    h->micro_vista = nullptr;
    return out;
}

// ---- the heap model -------------------------------------------------------

const char *kind_name(block_kind k) {
    // Without a default case, a compiler that warns about switches can point out a kind added to
    // the enum but not here.
    switch (k) {
    case block_kind::heap_state: return "heap state";
    case block_kind::segment_record: return "segment record";
    case block_kind::tracker_record: return "tracker record";
    case block_kind::tracker_area: return "tracker area";
    case block_kind::block: return "block";
    }
    return "block";
}

bool heap_model::build(const region_bounds &r, uintptr_t msp, std::string &error) {
    using namespace heap;
    // segs_ and chunks_ are appended to and never cleared, so build a model only once. After a
    // false return they may hold part of the heap.
    r_ = r;
    msp_ = msp;
    if (msp % 8 != 0 || !r.load(msp, st_)) {
        error = "the heap state lies outside the region";
        return false;
    }
    if (st_.top == nullptr) {
        error = "the heap has no top chunk";
        return false;
    }
    // The rule for segment records bounds the chain: each older segment
    // ends below the newer one's base.
    uintptr_t ceiling = r.hi;
    for (segment_chain chain(r, reinterpret_cast<const malloc_state *>(msp));;) {
        const malloc_segment &s = *chain.record();
        if (const segment_fault f = judge_segment(chain, r.lo + HEAP_AREA_OFFSET, ceiling);
            f != segment_fault::none) {
            error = "a segment record at " + hex(chain.where()) + " is damaged: " + segment_fault_text(f);
            return false;
        }
        segs_.push_back({u(s.base), s.size, s.sflags, chain.where()});
        // Lowering the ceiling also ends the walk: a link back to a newer segment breaks the rule
        // and is reported as damage instead of looping.
        ceiling = u(s.base);
        const segment_chain::step next = chain.advance();
        if (next == segment_chain::at_end) break;
        if (next == segment_chain::broken) {
            error = "a segment link leaves the region";
            return false;
        }
    }
    const uintptr_t top = u(st_.top);
    for (const segment_info &sg : segs_) {
        const uintptr_t end = sg.base + sg.size;
        for (uintptr_t q = first_chunk(sg.base); q < end;) {
            const chunk_view c = chunk_at(q, end, top);
            if (c.kind == chunk_kind::top || c.kind == chunk_kind::fencepost) break;
            uint64_t head = c.head;
            // Fewer than 16 bytes before the segment's end: a head there is
            // read as far as the region holds it.
            if (c.kind == chunk_kind::no_room) {
                // A chunk's head lies 8 bytes into it. A fencepost here ends the segment normally;
                // any other value goes on to the size check below.
                if (!r.load(q + 8, head)) {
                    error = "a chunk head lies outside the region";
                    return false;
                }
                if (head == FENCEPOST_HEAD) break;
            }
            // The extra 8 bytes reach up to the next chunk's head: a chunk at 0x1000 of size 0x40
            // needs 0x1000 to 0x1047 readable, and the next head is at 0x1048.
            if (!c.ok() || !r.readable(q, c.size + 8)) {
                error = "a chunk at " + hex(q) + " has a size that does not fit its segment";
                return false;
            }
            chunks_.push_back({q, c.size, (head & CINUSE) != 0});
            q += c.size;
        }
    }
    // The chain leads from the newest segment to older ones lying lower, so chunks arrive
    // ascending within a segment but not across segments. The binary search in block_containing
    // needs one ascending order.
    std::sort(chunks_.begin(), chunks_.end(),
              [](const chunk_info &a, const chunk_info &b) { return a.addr < b.addr; });
    return true;
}

const chunk_info *heap_model::block_at(uintptr_t mem) const {
    const chunk_info *c = block_containing(mem);
    return c != nullptr && c->mem() == mem ? c : nullptr;
}

const chunk_info *heap_model::block_containing(uintptr_t a) const {
    // Finds the first chunk that starts above `a`, then steps back one. With chunks at 0x1000 and
    // 0x1040, address 0x1030 finds 0x1040 and steps back to 0x1000, the only one that can hold it.
    auto it = std::upper_bound(chunks_.begin(), chunks_.end(), a,
                               [](uintptr_t x, const chunk_info &c) { return x < c.addr; });
    if (it == chunks_.begin()) return nullptr;
    --it;
    // Comparing with mem() first keeps the subtraction from wrapping for an address in the chunk's
    // header.
    if (!it->in_use || a < it->mem() || a - it->mem() >= it->usable()) return nullptr;
    return &*it;
}

std::optional<tracker_info> heap_model::tracker_at(uintptr_t mem, std::string *why) const {
    auto fail = [&](const std::string &reason) -> std::optional<tracker_info> {
        if (why != nullptr) *why = reason;
        return std::nullopt;
    };
    const chunk_info *c = block_at(mem);
    if (c == nullptr) return fail("it is not the start of an in-use block");
    if (c->usable() < sizeof(memory_tracker_s)) return fail("its block is smaller than a tracker record");
    tracker_info t{mem, {}, {}};
    if (!r_.load(mem, t.record)) return fail("the record lies outside the region");
    const memory_tracker_s &rec = t.record;
    if ((rec.flags & ~0x0Fu) != 0) return fail("its flags " + hex(rec.flags) + " are not tracker flags");
    // Checked before the loop below, so a damaged count cannot make it run long.
    if (rec.entry_count > diag::TRACKER_MAX_ENTRIES) return fail("its entry count is above 32767");
    // The area must be an in-use block in its own right; the record's pointer alone is not enough
    // to read entries through.
    const chunk_info *area = block_at(u(rec.area));
    if (area == nullptr) return fail("its area " + hex(u(rec.area)) + " is not an in-use block");
    if (area->usable() < diag::TRACKER_AREA_SIZE) return fail("its area's block is smaller than a tracker area");
    if (u(rec.entries) != u(rec.area) + diag::TRACKER_HEADER_SIZE) return fail("its entries are not area + 8");
    for (uint32_t i = 0; i < rec.entry_count; ++i) {
        callsite_entry_s e{};
        if (!r_.load(u(rec.entries) + uint64_t{i} * sizeof e, e)) return fail("an entry lies outside the region");
        // Empty slots are skipped but slot numbers are kept: with slots 0 and 2 in use, the
        // entries carry indexes 0 and 2, which callsite() also takes.
        if (e.callsite != 0) t.entries.push_back({i, e.callsite, e.allocs, e.bytes});
    }
    return t;
}

std::vector<uintptr_t> heap_model::find_trackers() const {
    std::vector<uintptr_t> out;
    const uint64_t record_chunk = heap::request2size(sizeof(memory_tracker_s));
    for (const chunk_info &c : chunks_) {
        // The size comparison spares chunks of other sizes the full validation, which reads every
        // entry.
        if (c.in_use && c.size == record_chunk && tracker_at(c.mem())) out.push_back(c.mem());
    }
    return out;
}

std::vector<undo_log_info> heap_model::find_undo_logs() const {
    std::vector<undo_log_info> out;
    for (const chunk_info &c : chunks_) {
        if (!c.in_use || c.usable() < sizeof(micro_vista_log_s)) continue;
        // A record may start at any 8-byte step of a block, so each is tried. The bound keeps a
        // whole record inside the usable bytes.
        for (uint64_t off = 0; off + sizeof(micro_vista_log_s) <= c.usable(); off += 8) {
            uint64_t word = 0;
            if (!r_.load(c.mem() + off, word) || word != MICRO_VISTA_MAGIC) continue;
            micro_vista_log_s log{};
            if (!r_.load(c.mem() + off, log)) continue;
            undo_log_info info{c.mem() + off, c.mem(), log.count, log.count >= 0 && log.count <= MICRO_VISTA_ENTRIES, {}};
            // A record whose count is -1 or 65 is still listed, with count_valid false and no
            // entries, so log.entry is not read past its end.
            const int n = info.count_valid ? log.count : 0;
            for (int i = 0; i < n; ++i) info.entries.push_back({u(log.entry[i].address), log.entry[i].value});
            out.push_back(std::move(info));
            // With the loop's own 8 this steps over the whole record, so a magic value among its
            // stored entries is not taken for another log.
            off += sizeof(micro_vista_log_s) - 8;
        }
    }
    return out;
}

uint32_t heap_model::trailer(const chunk_info &c) const {
    uint32_t t = 0;
    r_.load(reinterpret_cast<uintptr_t>(heap::trailer_of(reinterpret_cast<void *>(c.mem()), c.size)), t);
    return t;
}

uint64_t heap_model::callsite(const tracker_info &t, uint32_t index) const {
    if (index >= t.record.entry_count) return 0;
    callsite_entry_s e{};
    if (!r_.load(u(t.record.entries) + uint64_t{index} * sizeof e, e)) return 0;
    return e.callsite;
}

block_kind heap_model::kind(const chunk_info &c, const std::vector<uintptr_t> &trackers) const {
    if (c.mem() == msp_) return block_kind::heap_state;
    // Starts at 1 because segs_[0] is where the chain begins, in the heap state itself, which the
    // test above has already covered.
    for (std::size_t i = 1; i < segs_.size(); ++i) {
        if (c.mem() == segs_[i].record && c.size == heap::RECORD_CHUNK_SIZE) return block_kind::segment_record;
    }
    for (uintptr_t t : trackers) {
        if (c.mem() == t) return block_kind::tracker_record;
        memory_tracker_s rec{};
        // An area is known only through its record, so each tracker's record is read again to
        // compare the pointer.
        if (r_.load(t, rec) && c.mem() == u(rec.area)) return block_kind::tracker_area;
    }
    return block_kind::block;
}

}  // namespace mavrek::tool
