/*
 * Runs the tool's subcommands against mavrek database files and prints what they found. A
 * subcommand fills one JSON document and returns EXIT_DONE or EXIT_REFUSED; print_text later turns
 * that document into text, so the two halves share nothing but its keys. The inspecting commands
 * start with a session, which reads the file's facts, opens the database, checks the heap and
 * builds a model of it, in that order. Repair, copy and create call the library on the file itself
 * after testing that the address range is free, and apply hands its work to apply_delta. A refusal
 * leaves "ok" false, and the fields written before it stay in the document.
 */
#include "commands.h"
#include "delta.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "inspect.h"
#include "mavrek_inspect.h"
#include "picture.h"

namespace mavrek::tool {
namespace {

// Addresses are handled as plain numbers throughout, so that they can be compared, subtracted and
// printed without touching the memory behind them.
uint64_t u(const void *p) { return reinterpret_cast<uint64_t>(p); }

// ---- what every inspecting command does first ----------------------------

// The file opened privately, checked, and (when sound) modelled.
struct session {
    // The caller's document, held by reference: it must outlive the session, and whatever open()
    // has written stays in it after a failure.
    json &doc;
    file_facts facts;
    std::unique_ptr<database> db;
    // Filled by open() from the heap check. When it is not empty the model is not built, so
    // violations found here and a usable model exclude each other.
    std::vector<violation> violations;
    heap_model model;
    // True once model.build has succeeded. Code that opened with need_sound false must test this
    // before it touches the model.
    bool modelled = false;

    explicit session(json &d) : doc(d) {}

    // Distance from the region's base, or JSON null for an address outside the region; the end is
    // exclusive. With base 0x10000 and a region of 0x4000 bytes, 0x13fff gives 0x3fff and 0x14000
    // gives null. The subtraction is unsigned, hence the a < b test in front of it.
    json offset(uint64_t a) const {
        const uint64_t b = u(facts.header.base);
        if (a < b || a - b >= facts.region_size()) return nullptr;
        return a - b;
    }
    // The address and offset pair that most records of the document start from; off() reads the
    // offset back when the text is printed.
    json where(uint64_t a) const { return {{"address", hex(a)}, {"offset", offset(a)}}; }

    // Records the refusal and hands back the exit status, so that a caller can write "return
    // fail(...)". Keys set earlier are kept, which lets a refused command still report what it had
    // read.
    int fail(const std::string &error) {
        doc["ok"] = false;
        doc["error"] = error;
        return EXIT_REFUSED;
    }

    // 0 when the file is open, checked and (with `need_sound`) sound.
    int open(const std::string &path, bool need_sound) {
        // With need_sound false, a damaged heap also returns EXIT_DONE, but with violations filled
        // and modelled still false. A return of EXIT_DONE therefore does not by itself mean that
        // there is a model to use.
        std::string error;
        // The path goes in before anything can fail, because the error line printed at the end
        // names the file from here. The entry is replaced with a fuller one once the file's size
        // is known, and print_text takes the presence of "size" as the sign that the file could be
        // read.
        doc["file"] = {{"path", path}};
        if (!read_file_facts(path, facts, error)) return fail(error);
        doc["file"] = {{"path", path},
                       {"size", static_cast<uint64_t>(facts.st.st_size)},
                       {"disk_bytes", facts.disk_bytes()}};
        // The header is reported before the refusal below, so a file whose header has problems
        // still shows the values that caused them. A file that is no database has no header fields
        // to show.
        if (facts.kind != header_kind::not_database) {
            const mavrek_header_s &h = facts.header;
            // The mutex is judged by its bytes alone and is not locked or otherwise used: one
            // nonzero byte is enough to report it as initialised.
            bool mutex_zero = true;
            const auto *m = reinterpret_cast<const unsigned char *>(&h.key_mutex);
            for (std::size_t i = 0; i < sizeof h.key_mutex; ++i) mutex_zero = mutex_zero && m[i] == 0;
            doc["header"] = {{"version", h.version},
                             {"base", hex(u(h.base))},
                             {"data_start", hex(u(h.data_start))},
                             {"end", hex(u(h.end))},
                             {"region_size", facts.region_size()},
                             {"initialized", h.initialized},
                             {"base_handle", hex(u(h.base_handle))},
                             {"mspace", hex(u(h.mspace))},
                             {"key_mutex", mutex_zero ? "zero" : "initialised"}};
        }
        // A non-null `why` means the facts already rule the file out. The separate problems are
        // listed in the document, and refusal() supplies the one-line error.
        if (facts.why != nullptr) {
            doc["header_problems"] = facts.problems;
            return fail(facts.refusal());
        }
        db = database::open(facts, error);
        if (db == nullptr) {
            // The library's own last error is appended when it has one, since it can be more
            // specific than the text database::open returned.
            const std::string why = library_trace().last_error();
            return fail(why.empty() ? error : error + ": " + why);
        }
        violations = check_heap(*db);
        // Provisional figures: they cover the heap alone. cmd_check overwrites them after it has
        // checked the tracker and undo-log records as well.
        doc["check"] = {{"ok", violations.empty()}, {"violation_count", violations.size()}};
        if (!violations.empty()) {
            if (need_sound) {
                return fail("the heap is damaged: " + std::to_string(violations.size()) +
                            " violations (mavrek check lists them)");
            }
            return EXIT_DONE;
        }
        // Reached with an empty violation list, so the model is built from a heap that has passed
        // the check.
        if (!model.build({db->base(), db->end()}, db->mspace(), error)) return fail(error);
        modelled = true;
        return EXIT_DONE;
    }

    std::vector<uintptr_t> trackers() const { return model.find_trackers(); }
    // The first of the tracker records found: the one the reports count with.
    std::optional<tracker_info> first_tracker(const std::vector<uintptr_t> &found) const {
        // An empty list is a normal outcome, a heap without a tracker, and gives nullopt; callers
        // then leave callsites unresolved.
        if (found.empty()) return std::nullopt;
        return model.tracker_at(found.front());
    }

    // The region and its segments, for a picture.
    region_layout layout() const {
        // The end is computed from the base and the region size, and so is exclusive, as in
        // offset().
        region_layout r;
        r.base = u(facts.header.base);
        r.end = r.base + facts.region_size();
        for (const segment_info &sg : model.segments()) r.segments.push_back({sg.base, sg.size});
        // The model lists segments newest first. Sorting the (base, size) pairs puts them in
        // address order, which the pictures and the gap search in cmd_map work through.
        std::sort(r.segments.begin(), r.segments.end());
        return r;
    }

    // Why the picture `p` asks for may not be written, or "".
    std::string output_refusal(const picture_options &p) const {
        // An empty output path means that no picture was asked for, so there is nothing to refuse.
        // The tool:: prefix is needed because this member hides the free function of the same
        // name.
        return p.output.empty() ? std::string() : tool::output_refusal(p.output, facts.st, p.force);
    }

    // Writes a picture and says so in the document.
    int write(const picture_options &p, const std::string &svg, const picture_summary &sum) {
        // A non-empty string from write_picture is the reason it failed. The "picture" entry is
        // added after the file has been written, so its presence tells print_text that there is a
        // picture to announce.
        if (std::string why = write_picture(p.output, svg); !why.empty()) return fail(why);
        doc["picture"] = {{"path", p.output},
                          {"bytes", svg.size()},
                          {"shapes", sum.shapes},
                          {"rectangles", sum.rectangles},
                          {"row_bytes", sum.row_bytes},
                          {"merged_within", sum.merge_cell},
                          {"merged_kinds", sum.mixed}};
        return EXIT_DONE;
    }
};

// The keys repeat the library's field names, and print_statistics prints them as its labels, so
// renaming one here changes the text output too.
json mallinfo_json(const mavrek_mallinfo_s &mi) {
    return {{"arena", mi.arena},       {"ordblks", mi.ordblks},   {"smblks", mi.smblks},
            {"hblks", mi.hblks},       {"hblkhd", mi.hblkhd},     {"usmblks", mi.usmblks},
            {"fsmblks", mi.fsmblks},   {"uordblks", mi.uordblks}, {"fordblks", mi.fordblks},
            {"keepcost", mi.keepcost}};
}

// Joins the names of the known bits with '|': CREATED and TRACKING set together give
// "CREATED|TRACKING". A bit missing from the table adds nothing, so flags made up of such bits
// alone read "none", just as zero does.
std::string flag_names(uint8_t f) {
    std::string s;
    const std::pair<uint8_t, const char *> names[] = {{diag::MT_CREATED, "CREATED"},
                                                      {diag::MT_WARMUP, "WARMUP"},
                                                      {diag::MT_TRACKING, "TRACKING"},
                                                      {diag::MT_BACKTRACE, "BACKTRACE"}};
    for (const auto &[bit, name] : names) {
        if ((f & bit) == 0) continue;
        if (!s.empty()) s += '|';
        s += name;
    }
    return s.empty() ? "none" : s;
}

// Describes one tracker record. The session is needed just to turn the address into an offset; the
// figures come from the copy of the record held in `t`. cmd_info leaves the entries out and
// cmd_tracker asks for them.
json tracker_json(const session &s, const tracker_info &t, bool with_entries) {
    const memory_tracker_s &r = t.record;
    json j = s.where(t.address);
    j["flags"] = r.flags;
    j["flag_names"] = flag_names(r.flags);
    j["entry_count"] = r.entry_count;
    j["start_time"] = r.start_time;
    j["untracked_count"] = r.untracked_count;
    j["backtrace_callsite"] = hex(r.backtrace_callsite);
    j["add_calls"] = r.add_calls;
    j["remove_calls"] = r.remove_calls;
    j["area"] = hex(u(r.area));
    if (with_entries) {
        // A copy is sorted, as `t` is const. The order is bytes falling, then allocs falling, then
        // index rising, so that equal sites come out the same way on each run: entries (index 7,
        // 64 bytes, 2 allocs), (3, 64, 2) and (9, 128, 1) are listed as 9, 3, 7.
        std::vector<tracker_entry> sorted = t.entries;
        std::sort(sorted.begin(), sorted.end(), [](const tracker_entry &a, const tracker_entry &b) {
            if (a.bytes != b.bytes) return a.bytes > b.bytes;
            if (a.allocs != b.allocs) return a.allocs > b.allocs;
            return a.index < b.index;
        });
        json entries = json::array();
        for (const tracker_entry &e : sorted) {
            entries.push_back({{"index", e.index}, {"callsite", hex(e.callsite)}, {"allocs", e.allocs},
                               {"bytes", e.bytes}});
        }
        j["entries"] = entries;
    }
    return j;
}

// One in-use block, as walk and leaks list it.
json block_json(const session &s, const chunk_info &c, const std::vector<uintptr_t> &trackers,
                const std::optional<tracker_info> &tracker) {
    // The address reported is the block's memory as its user sees it, not the start of the chunk,
    // while chunk_size is the size of the whole chunk.
    json j = s.where(c.mem());
    j["chunk_size"] = c.size;
    const block_kind k = s.model.kind(c, trackers);
    j["kind"] = kind_name(k);
    const uint32_t trailer = s.model.trailer(c);
    j["trailer"] = trailer;
    // A callsite is looked up when three things hold: the block is an ordinary one, there is a
    // tracker, and the trailer is not the untracked mark. In the other cases, and when the lookup
    // yields 0, the document carries null. The raw trailer is reported either way.
    uint64_t cs = 0;
    if (k == block_kind::block && tracker && trailer != TRAILER_UNTRACKED) cs = s.model.callsite(*tracker, trailer);
    j["callsite"] = cs != 0 ? json(hex(cs)) : json(nullptr);
    return j;
}

struct bin_use {
    uint64_t chunks = 0;
    uint64_t bytes = 0;
};

// The figures of one pass over the chunks. The maps are keyed by bin number, so bins come out in
// rising order and a bin without chunks has no entry. The top is not part of these sums; cmd_stats
// adds it itself.
struct free_figures {
    std::map<unsigned, bin_use> small, tree;
    uint64_t free_chunks = 0, free_bytes = 0, largest = 0, released = 0;
    uint64_t in_use = 0, in_use_bytes = 0;
};

// Sorts the model's chunks into used and free, and the free ones into the bins their sizes call
// for. Bins are derived from chunk sizes here, not read from the heap's own bin lists.
free_figures free_space(const heap_model &m) {
    free_figures f;
    for (const chunk_info &c : m.chunks()) {
        // In-use chunks are counted and then left: the size classes below apply to free chunks.
        if (c.in_use) {
            ++f.in_use;
            f.in_use_bytes += c.size;
            continue;
        }
        ++f.free_chunks;
        f.free_bytes += c.size;
        f.largest = std::max(f.largest, c.size);
        // The released_bytes field belongs to the tree chunk layout, so it is read just for chunks
        // of at least MIN_LARGE_SIZE; in a smaller one that offset would not be such a field. This
        // comes before the designated victim is skipped, so that its released bytes are counted as
        // well.
        if (c.size >= heap::MIN_LARGE_SIZE) {
            uint64_t released = 0;
            m.bounds().load(c.addr + offsetof(heap::malloc_tree_chunk, released_bytes), released);
            f.released += heap::released_count(released);
        }
        if (c.addr == m.dv()) continue;  // the designated victim is in no bin
        // operator[] creates the bin at zero on first use, and both arms are map elements, so the
        // reference updates the stored counters and not a copy.
        bin_use &b = heap::is_small(c.size) ? f.small[heap::small_index(c.size)]
                                            : f.tree[heap::compute_tree_index(c.size)];
        ++b.chunks;
        b.bytes += c.size;
    }
    return f;
}

// A small bin holds chunks of a single size, eight times its number, so bin 4 is listed with
// chunk_size 32. A tree bin covers a range of sizes, so its smallest size is given under a
// different key, min_size; print_bins has to be told which of the two to read.
json bins_json(const free_figures &f, bool small) {
    json out = json::array();
    for (const auto &[i, b] : small ? f.small : f.tree) {
        json j = {{"bin", i}};
        if (small) {
            j["chunk_size"] = uint64_t{i} * 8;
        } else {
            j["min_size"] = heap::minsize_for_tree_index(i);
        }
        j["chunks"] = b.chunks;
        j["bytes"] = b.bytes;
        out.push_back(j);
    }
    return out;
}

// Combines the allocator state, the segments and the free-space figures. `f` must come from
// free_space on the same session's model, or the bins and chunk counts would not belong to the
// state shown next to them.
json heap_json(const session &s, const free_figures &f) {
    const heap::malloc_state &st = s.model.state();
    json segs = json::array();
    for (std::size_t i = 0; i < s.model.segments().size(); ++i) {
        const segment_info &sg = s.model.segments()[i];
        json j = s.where(sg.base);
        j["size"] = sg.size;
        j["end"] = hex(sg.base + sg.size);
        j["flags"] = sg.sflags;
        // The first segment in the model's order is the newest one.
        j["newest"] = i == 0;
        segs.push_back(j);
    }
    json top = s.where(s.model.top());
    top["size"] = st.topsize;
    // Stays null when the heap has no designated victim, and print_info shows that as "none".
    json dv = nullptr;
    if (st.dv != nullptr) {
        dv = s.where(s.model.dv());
        dv["size"] = st.dvsize;
    }
    return {{"state", hex(s.model.msp())},
            {"least_addr", hex(u(st.least_addr))},
            {"footprint", st.footprint},
            {"max_footprint", st.max_footprint},
            {"segments", segs},
            {"top", top},
            {"dv", dv},
            {"smallmap", hex(st.smallmap)},
            {"treemap", hex(st.treemap)},
            {"small_bins", bins_json(f, true)},
            {"tree_bins", bins_json(f, false)},
            {"chunks",
             {{"in_use", f.in_use}, {"in_use_bytes", f.in_use_bytes}, {"free", f.free_chunks},
              {"free_bytes", f.free_bytes}}}};
}

// One undo log, with the value logged for each address beside the value now in the heap, so that a
// reader can see what undoing it would change.
json undo_json(const session &s, const undo_log_info &log) {
    json j = s.where(log.address);
    j["block"] = hex(log.block);
    j["count"] = log.count;
    j["count_valid"] = log.count_valid;
    // A count above zero marks a change that is still logged. Whether that count is in range is a
    // separate matter, reported by count_valid.
    j["pending"] = log.count > 0;
    json entries = json::array();
    for (const undo_entry &e : log.entries) {
        json x = {{"address", hex(e.address)}, {"logged_value", hex(e.value)}};
        uint64_t now = 0;
        // The current value is null when the address is not a multiple of 8 or cannot be loaded
        // from within the heap's bounds. For example 0x1004 gives null at once, while 0x1008 goes
        // on to the load. The condition runs before hex(now), so the value printed is the one just
        // loaded.
        x["current_value"] = e.address % 8 == 0 && s.model.bounds().load(e.address, now) ? json(hex(now)) : json(nullptr);
        entries.push_back(x);
    }
    j["entries"] = entries;
    return j;
}

// Asks the library for its own statistics, as opposed to the figures free_space counts from the
// model. The struct starts out zeroed.
mavrek_mallinfo_s statistics(const database &db) {
    mavrek_mallinfo_s mi{};
    mavrek_stats(db.handle(), &mi);
    return mi;
}

}  // namespace

// ---- subcommands ----------------------------------------------------------

int cmd_info(const std::string &path, json &doc) {
    doc["command"] = "info";
    session s(doc);
    if (int rc = s.open(path, false); rc != EXIT_DONE) return rc;
    // open() let a damaged heap through, and everything below needs the model, so the command ends
    // here. The header and check results are already in the document, and print_info shows them.
    if (!s.modelled) {
        return s.fail("the heap is damaged: " + std::to_string(s.violations.size()) +
                      " violations (mavrek check lists them)");
    }
    const free_figures f = free_space(s.model);
    doc["heap"] = heap_json(s, f);
    doc["statistics"] = mallinfo_json(statistics(*s.db));
    const std::vector<uintptr_t> trackers = s.trackers();
    doc["tracker"] = nullptr;
    // The first record found is the one described; its entries are left out because cmd_tracker
    // lists them.
    if (!trackers.empty()) doc["tracker"] = tracker_json(s, *s.model.tracker_at(trackers.front()), false);
    json all = json::array();
    // The addresses of all the records found, the first included. The text output mentions the
    // list when it holds more than one.
    for (uintptr_t t : trackers) all.push_back(hex(t));
    doc["tracker_records"] = all;
    json logs = json::array();
    for (const undo_log_info &log : s.model.find_undo_logs()) logs.push_back(undo_json(s, log));
    doc["undo_logs"] = logs;
    doc["ok"] = true;
    return EXIT_DONE;
}

int cmd_check(const std::string &path, json &doc) {
    doc["command"] = "check";
    session s(doc);
    if (int rc = s.open(path, false); rc != EXIT_DONE) return rc;
    json list = json::array();
    // These are the heap's own violations. The list is empty when the heap was modelled, so this
    // loop and the record checks below do not both add to the output.
    for (const violation &v : s.violations) {
        json j = s.where(v.address);
        j["what"] = v.what;
        j["part"] = v.part;
        list.push_back(j);
    }
    // Which tracker and undo-log records were checked: those found in the
    // blocks of a sound heap (a damaged one is not searched: null).
    json checked = {{"tracker_records", nullptr}, {"undo_logs", nullptr}};
    // Trackers and undo logs are found by searching the model's blocks, which is why a heap
    // without a model leaves both lists null rather than empty. Null says "not looked for", an
    // empty array says "none found", and print_checked words them differently.
    if (s.modelled) {
        // A sound heap: its tracker and undo-log records are checked too.
        std::vector<violation> more;
        checked["tracker_records"] = json::array();
        checked["undo_logs"] = json::array();
        for (uintptr_t t : s.trackers()) {
            checked["tracker_records"].push_back(hex(t));
            for (violation &v : check_tracker(*s.db, t)) more.push_back(std::move(v));
        }
        for (const undo_log_info &log : s.model.find_undo_logs()) {
            checked["undo_logs"].push_back({{"address", hex(log.address)}, {"count", log.count}});
            for (violation &v : check_undo_log(*s.db, log.address)) more.push_back(std::move(v));
        }
        for (const violation &v : more) {
            json j = s.where(v.address);
            j["what"] = v.what;
            j["part"] = v.part;
            list.push_back(j);
        }
        // Merged into the session's list because the verdict and the exit status below are taken
        // from it.
        s.violations.insert(s.violations.end(), more.begin(), more.end());
        // Replaces what open() wrote before the records were checked: a sound heap with a faulty
        // tracker record must not stay "ok".
        doc["check"]["violation_count"] = s.violations.size();
        doc["check"]["ok"] = s.violations.empty();
        // Both counts need the model. print_check reads them just when "ok" is true, and that
        // implies a modelled heap.
        doc["segments"] = s.model.segments().size();
        doc["chunks"] = s.model.chunks().size();
    }
    doc["checked"] = checked;
    doc["violations"] = list;
    // A damaged heap is refused through the exit status but gets no "error" key; print_text
    // recognises the case by the "violations" list.
    doc["ok"] = s.violations.empty();
    return s.violations.empty() ? EXIT_DONE : EXIT_REFUSED;
}

int cmd_walk(const std::string &path, const walk_options &o, json &doc) {
    doc["command"] = "walk";
    session s(doc);
    if (int rc = s.open(path, true); rc != EXIT_DONE) return rc;
    const std::vector<uintptr_t> trackers = s.trackers();
    const std::optional<tracker_info> tracker = s.first_tracker(trackers);
    doc["tracker"] = tracker ? json(hex(tracker->address)) : json(nullptr);
    json blocks = json::array();
    uint64_t matched = 0, bytes = 0;
    for (const chunk_info &c : s.model.chunks()) {
        // min_size is compared with the chunk's size, not with the number of bytes its user asked
        // for.
        if (!c.in_use || c.size < o.min_size) continue;
        ++matched;
        bytes += c.size;
        // A limit of 0 means no limit. The totals go on counting after the list is full: with
        // limit 2 and five matching blocks, "shown" is 2 while "matched" is 5 and matched_bytes
        // covers all five.
        if (o.limit == 0 || blocks.size() < o.limit) blocks.push_back(block_json(s, c, trackers, tracker));
    }
    doc["blocks"] = blocks;
    doc["matched"] = matched;
    doc["matched_bytes"] = bytes;
    doc["shown"] = blocks.size();
    doc["ok"] = true;
    return EXIT_DONE;
}

namespace {

// One block as the library's leak scan reported it. The hits are gathered first and judged
// afterwards, which keeps the tool's own lookups out of the timed scan.
struct leak_hit {
    uintptr_t block;
    uint64_t size;
    int points;
};

// Callback for mavrek_leak_detect. `arg` is the vector cmd_leaks passes next to it, so that vector
// must live until the scan returns.
int collect_leak(void *arg, void *block, size_t size, int points) {
    static_cast<std::vector<leak_hit> *>(arg)->push_back({u(block), size, points});
    return 1;
}

}  // namespace

int cmd_leaks(const std::string &path, double budget_seconds, const picture_options &p, json &doc) {
    doc["command"] = "leaks";
    session s(doc);
    if (int rc = s.open(path, true); rc != EXIT_DONE) return rc;
    // Asked before the scan, which may take the whole budget, so that an output path that cannot
    // be used is reported at once.
    if (std::string why = s.output_refusal(p); !why.empty()) return s.fail(why);
    const std::vector<uintptr_t> trackers = s.trackers();
    const std::optional<tracker_info> tracker = s.first_tracker(trackers);

    // Blocks that nothing in the heap needs to point to: the heap's own
    // state, tracker records (their slot may live outside the heap) and the
    // block the header's base handle names, the database's root.
    json roots = json::array();
    // Matched later against the reported blocks by their memory address, so the entries have to be
    // block addresses and not chunk addresses.
    std::vector<uintptr_t> root_blocks{s.model.msp()};
    roots.push_back({{"address", hex(s.model.msp())}, {"why", "heap state"}});
    for (uintptr_t t : trackers) {
        root_blocks.push_back(t);
        roots.push_back({{"address", hex(t)}, {"why", "tracker record"}});
    }
    void *ignore = nullptr;
    // The base handle may point into the middle of a block, so the block around it is looked up
    // and its start is used. If no block contains the handle, there is no such root and `ignore`
    // stays null.
    if (const chunk_info *c = s.model.block_containing(u(s.facts.header.base_handle)); c != nullptr) {
        root_blocks.push_back(c->mem());
        roots.push_back({{"address", hex(c->mem())}, {"why", "base handle"}});
        ignore = reinterpret_cast<void *>(c->mem());
    }
    doc["roots"] = roots;

    // The command line keeps the budget between a millisecond and a day,
    // so that it is a whole, positive number of clock ticks.
    doc["budget_seconds"] = budget_seconds;
    // The budget in ticks, for comparison with std::clock(). With the POSIX value of 1000000 ticks
    // a second, 0.5 seconds becomes 500000.
    const auto budget = static_cast<clock_t>(budget_seconds * CLOCKS_PER_SEC);
    std::vector<leak_hit> hits;
    // std::clock() counts the processor time of this process, not the time on the wall, so waiting
    // is not charged to the budget.
    const clock_t start = std::clock();
    mavrek_leak_detect(s.db->handle(), ignore, budget_seconds, collect_leak, &hits);
    const clock_t used = std::clock() - start;

    json leaks = json::array();
    uint64_t bytes = 0;
    std::vector<shape> shapes;
    for (const leak_hit &h : hits) {
        // A root is expected to have nothing pointing to it, so the scan may report it; it is
        // dropped here and does not count as a leak.
        if (std::find(root_blocks.begin(), root_blocks.end(), h.block) != root_blocks.end()) continue;
        const chunk_info *c = s.model.block_at(h.block);
        if (c == nullptr) continue;  // not a block of the checked heap: cannot happen
        json j = block_json(s, *c, trackers, tracker);
        j["points_into_region"] = h.points != 0;
        leaks.push_back(j);
        // Adds up the size the library reported, while the chunk_size in the listing comes from
        // the model. The total need not equal the sum of the listed chunk sizes.
        bytes += h.size;
        shape sh;
        // The shape covers the whole chunk and so starts at c->addr, before the memory address
        // shown in the listing.
        sh.addr = c->addr;
        sh.end = c->addr + c->size;
        sh.bytes = c->size;
        sh.chunks = 1;
        shapes.push_back(sh);
    }
    doc["leaks"] = leaks;
    doc["count"] = leaks.size();
    doc["bytes"] = bytes;
    // Worked out from the time used: a scan that went over its budget is taken to have stopped
    // early, and its list is then a partial one. The picture's title makes the same test.
    doc["complete"] = used <= budget;
    if (!p.output.empty()) {
        // The walk hands the newest segment over first: the picture wants
        // address order.
        std::sort(shapes.begin(), shapes.end(), [](const shape &a, const shape &b) { return a.addr < b.addr; });
        picture_summary sum;
        std::string title = "mavrek leaks " + path;
        if (used > budget) title += " (incomplete: the scan stopped at its budget)";
        const std::string svg = draw_leaks(title, s.layout(), std::move(shapes), p.max_shapes, sum);
        if (int rc = s.write(p, svg, sum); rc != EXIT_DONE) return rc;
    }
    doc["ok"] = true;
    return EXIT_DONE;
}

int cmd_tracker(const std::string &path, const uint64_t *record, const picture_options &p, json &doc) {
    doc["command"] = "tracker";
    session s(doc);
    if (int rc = s.open(path, true); rc != EXIT_DONE) return rc;
    if (std::string why = s.output_refusal(p); !why.empty()) return s.fail(why);
    std::optional<tracker_info> t;
    json others = json::array();
    // A given address must hold a tracker record, or the command is refused with the reason.
    // Without one, the first record found is used and the rest are named in other_records; finding
    // none is not an error then.
    if (record != nullptr) {
        std::string why;
        t = s.model.tracker_at(*record, &why);
        if (!t) return s.fail("no tracker record at " + hex(*record) + ": " + why);
    } else {
        const std::vector<uintptr_t> found = s.trackers();
        if (!found.empty()) t = s.model.tracker_at(found.front());
        for (std::size_t i = 1; i < found.size(); ++i) others.push_back(hex(found[i]));
    }
    doc["record"] = t ? tracker_json(s, *t, true) : json(nullptr);
    doc["other_records"] = others;
    if (!p.output.empty()) {
        // Having no record is fine for the listing, which says so, but a requested picture would
        // have no content.
        if (!t) return s.fail("no tracker record found: there is nothing to draw");
        std::vector<site_bar> bars;
        // The bars are read back from the document, so that the picture shows the sites in the
        // same order as the listing. Callsites were stored as hexadecimal strings; base 16 lets
        // stoull parse them with or without a 0x prefix.
        for (const json &e : doc["record"]["entries"]) {
            bars.push_back({e["index"].get<uint32_t>(), std::stoull(e["callsite"].get<std::string>(), nullptr, 16),
                            e["allocs"].get<uint64_t>(), e["bytes"].get<uint64_t>()});
        }
        picture_summary sum;
        const std::string svg = draw_sites("mavrek tracker " + path + ": tracker record " + hex(t->address) + ", " +
                                               flag_names(t->record.flags),
                                           bars, PICTURE_TOP_SITES, sum);
        if (int rc = s.write(p, svg, sum); rc != EXIT_DONE) return rc;
    }
    doc["ok"] = true;
    return EXIT_DONE;
}

int cmd_map(const std::string &path, const picture_options &p, json &doc) {
    doc["command"] = "map";
    session s(doc);
    if (int rc = s.open(path, true); rc != EXIT_DONE) return rc;
    if (std::string why = s.output_refusal(p); !why.empty()) return s.fail(why);
    const std::vector<uintptr_t> trackers = s.trackers();
    const std::optional<tracker_info> tracker = s.first_tracker(trackers);
    std::vector<uint64_t> sites;
    if (p.by_site) {
        // Colouring by site ranks the sites by the bytes their entries have counted, so both a
        // missing tracker and one without MT_TRACKING are refused, with different wording.
        if (!tracker || (tracker->record.flags & diag::MT_TRACKING) == 0) {
            return s.fail("--by site needs a tracker that counts, and the heap has " +
                          std::string(tracker ? "one that does not count (" + flag_names(tracker->record.flags) + ")"
                                              : "no tracker record"));
        }
        std::vector<tracker_entry> sorted = tracker->entries;
        // Largest sites first. The sort is stable, so sites with equal bytes keep the order the
        // tracker had them in.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const tracker_entry &a, const tracker_entry &b) { return a.bytes > b.bytes; });
        for (const tracker_entry &e : sorted) sites.push_back(e.callsite);
    }
    const region_layout r = s.layout();

    // The region from its base to its end in address order: the chunks,
    // the top, and what lies between them (the header, the words that
    // close a segment, bytes in no segment).
    std::vector<shape> shapes;
    // Everything below `pos` has been drawn already. gap() and add() both move it forward, and
    // that keeps the shapes in address order, without overlaps or holes.
    uint64_t pos = r.base;
    // Fills the stretch from pos to `to`, cut at segment borders. Take a region 0x1000-0x6000 with
    // one segment 0x2000-0x5000: the gap up to 0x2000 is "header"; if the last chunk ends at
    // 0x4fc0, the gap to the region's end becomes "fencepost" up to 0x5000 and then "outside" up
    // to 0x6000. Nothing is drawn when pos has already reached `to`.
    auto gap = [&](uint64_t to) {
        while (pos < to) {
            shape g;
            g.addr = pos;
            g.kind = "outside";
            uint64_t stop = to;
            for (const auto &[b, size] : r.segments) {
                // Bytes inside a segment that neither a chunk nor the top covers are its closing
                // words; the shape ends with the segment at the latest.
                if (pos >= b && pos < b + size) {
                    g.kind = "fencepost";
                    stop = std::min(to, b + size);
                    break;
                }
                // A segment that starts further on ends the outside stretch there. `stop` stays
                // above pos in each case, so the loop moves forward on every pass.
                if (b > pos) stop = std::min(stop, b);
            }
            if (g.kind == "outside" && pos == r.base) g.kind = "header";
            g.end = stop;
            g.bytes = stop - pos;
            shapes.push_back(g);
            pos = stop;
        }
    };
    auto add = [&](uint64_t addr, uint64_t size, const std::string &kind, uint64_t callsite) {
        if (addr < pos || size == 0) return;  // cannot happen in a heap the check found sound
        // The space before the chunk has to be drawn first, since the chunk's own shape then moves
        // pos past it.
        gap(addr);
        shape c;
        c.addr = addr;
        c.end = addr + size;
        c.bytes = size;
        c.chunks = 1;
        c.kind = kind;
        c.callsite = callsite;
        shapes.push_back(c);
        pos = c.end;
    };
    const uint64_t top = s.model.top();
    const uint64_t topsize = s.model.state().topsize;
    // A top address of 0 means there is no top, so it is treated as drawn already.
    bool top_drawn = top == 0;
    for (const chunk_info &c : s.model.chunks()) {
        // The top is not among the model's chunks and has to be slipped in before the first chunk
        // that lies above it. This relies on chunks() giving rising addresses: something added
        // later with an address below pos would be dropped by add().
        if (!top_drawn && top < c.addr) {
            add(top, topsize, "top", 0);
            top_drawn = true;
        }
        if (!c.in_use) {
            add(c.addr, c.size, "free", 0);
            continue;
        }
        const block_kind k = s.model.kind(c, trackers);
        // Zero stands for no known site: free chunks, the top, untracked blocks and blocks of
        // other kinds all carry it.
        uint64_t cs = 0;
        if (k == block_kind::block && tracker) {
            const uint32_t trailer = s.model.trailer(c);
            if (trailer != TRAILER_UNTRACKED) cs = s.model.callsite(*tracker, trailer);
        }
        add(c.addr, c.size, kind_name(k), cs);
    }
    // The top lies above the last chunk, or there are no chunks at all.
    if (!top_drawn) add(top, topsize, "top", 0);
    // Closes the picture to the end of the region, so that the shapes cover the whole of it.
    gap(r.end);

    picture_summary sum;
    const std::string svg = draw_map("mavrek map " + path, r, std::move(shapes),
                                     p.by_site ? colour_by::site : colour_by::size, sites, p.max_shapes, sum);
    if (int rc = s.write(p, svg, sum); rc != EXIT_DONE) return rc;
    doc["by"] = p.by_site ? "site" : "size";
    doc["ok"] = true;
    return EXIT_DONE;
}

int cmd_stats(const std::string &path, json &doc) {
    doc["command"] = "stats";
    session s(doc);
    if (int rc = s.open(path, true); rc != EXIT_DONE) return rc;
    const free_figures f = free_space(s.model);
    const heap::malloc_state &st = s.model.state();
    doc["statistics"] = mallinfo_json(statistics(*s.db));
    // The top is free space like any free chunk, and often the most of it:
    // the largest free chunk counts it, and says when it is the top.
    const uint64_t total = f.free_bytes + st.topsize;
    // Example: free chunks of 100 and 300 bytes and a top of 600 give a total of 1000 and a
    // biggest of 600, so fragmentation is 1 - 600/1000 = 0.4. One single free piece gives 0, and
    // so does a heap with no free space, where the division is skipped. When the top and the
    // largest chunk tie, the top is named, provided it is not empty.
    const uint64_t biggest = std::max(f.largest, st.topsize);
    doc["free"] = {{"free_chunks", f.free_chunks},
                   {"free_chunk_bytes", f.free_bytes},
                   {"top_size", st.topsize},
                   {"dv_size", st.dvsize},
                   {"total_free_bytes", total},
                   {"largest_free_chunk", biggest},
                   {"largest_free_chunk_is_top", st.topsize >= f.largest && st.topsize != 0},
                   {"largest_free_chunk_below_top", f.largest},
                   {"fragmentation", total == 0 ? 0.0 : 1.0 - static_cast<double>(biggest) / static_cast<double>(total)},
                   {"released_bytes", f.released}};
    doc["small_bins"] = bins_json(f, true);
    doc["tree_bins"] = bins_json(f, false);
    doc["ok"] = true;
    return EXIT_DONE;
}

// The processes a refused repair names, as " (held by PID (NAME), ...)",
// or nothing when the process table did not say.  A holder is named by
// the process that took the lock: a child that inherited it is not.
std::string holders_of(const mavrek_repair_report_s &r) {
    std::string out;
    // holder_count may be larger than the array that carries the process ids, so the loop stops at
    // the array's size and the rest are summed up as "and N more".
    const uint32_t shown = std::min<uint32_t>(r.holder_count, std::size(r.holders));
    for (uint32_t i = 0; i < shown; ++i) {
        const int pid = r.holders[i];
        std::string name;
        if (pid > 0) {
            // The process may have ended by now or its entry may be unreadable; the name then
            // stays empty and the id is printed alone.
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::getline(comm, name);
        }
        out += (out.empty() ? " (held by " : ", ") +
               (pid > 0 ? std::to_string(pid) + (name.empty() ? "" : " (" + name + ")") : "a process of another pid namespace");
    }
    if (r.holder_count > shown) out += " and " + std::to_string(r.holder_count - shown) + " more";
    // The closing bracket is added just when the loop has opened one, so that an empty result can
    // be appended to a message as it is.
    return out.empty() ? out : out + ")";
}

int cmd_repair(const std::string &path, const repair_options &o, json &doc) {
    const bool in_place = o.in_place;
    doc["command"] = "repair";
    // No session is used here: a session's open() checks the heap and can refuse a damaged one,
    // and a damaged heap is what this command is for.
    auto fail = [&](const std::string &error) {
        doc["ok"] = false;
        doc["error"] = error;
        return EXIT_REFUSED;
    };
    doc["file"] = {{"path", path}};
    file_facts facts;
    std::string error;
    if (!read_file_facts(path, facts, error)) return fail(error);
    if (facts.why != nullptr) return fail(facts.refusal());
    // Without --in-place the work is done on a copy, named by the caller or formed from the path:
    // "a.db" becomes "a.db.repaired".
    const std::string target = in_place ? path : (o.output.empty() ? path + ".repaired" : o.output);
    if (!in_place) {
        // lstat looks at the name itself, so a symbolic link at the target is judged, and later
        // removed, as a link and not as the file it leads to.
        struct stat st {};
        if (::lstat(target.c_str(), &st) == 0) {
            // Compared by device and inode, so that the database is recognised under another
            // spelling or a hard link as well. This must come before the unlink, which --force
            // would otherwise apply to it.
            if (st.st_dev == facts.st.st_dev && st.st_ino == facts.st.st_ino) {
                return fail("the output " + target + " is the database itself (--in-place repairs it)");
            }
            if (S_ISDIR(st.st_mode)) return fail("the output " + target + " is a directory");
            if (!o.force) return fail("the output " + target + " exists already (--force replaces it)");
            // Replaced, not written through: a link there is not followed.
            if (::unlink(target.c_str()) != 0) {
                return fail("cannot replace " + target + ": " + std::strerror(errno));
            }
        } else if (errno != ENOENT) {
            return fail("cannot look at " + target + ": " + std::strerror(errno));
        }
        std::error_code ec;
        // Without an overwrite option copy_file fails if the target exists, so a file that turned
        // up since the test above is reported and not overwritten. The error_code form returns the
        // failure instead of throwing.
        std::filesystem::copy_file(path, target, ec);
        if (ec) return fail("cannot copy to " + target + ": " + ec.message());
    }
    doc["output"] = target;
    const uint64_t len = facts.region_size();
    // The database has to be mapped at the base its header records, since the header holds
    // absolute addresses. A result of 0 means that the range is not free.
    if (int err = 0; mavrek_address_range_free(u(facts.header.base), len, &err) == 0) {
        return fail("the database's address range is taken in this process");
    }
    // The open repairs a call cut short when nobody else has the file
    // open; the library's repair also mends what damage left the chunks
    // walkable (bins, dv, top, footprint).
    int created = 0;
    mavrek_handle_s *h =
        mavrek_init2(target.c_str(), &created, facts.header.base, MAVREK_MAP_SHARED | MAVREK_OPEN_ONLY, 0);
    if (h == nullptr) {
        const std::string why = library_trace().last_error();
        return fail("the library refused it" + (why.empty() ? std::string() : ": " + why));
    }
    // It takes back whatever is marked allocated but held by no call, as
    // the blocks in a live process's thread caches are: it runs only on a
    // database nobody else has open, and keeps others out while it runs.
    mavrek_repair_report_s r{};
    const int rc = mavrek_repair(h, 0, &r);
    // Closed before the result is examined, so that each of the returns below leaves nothing open.
    // The report is a local struct and can still be read.
    mavrek_uninit(h);
    if (rc == EBUSY) {
        return fail("another process has the database open" + holders_of(r) +
                    "; repair it once that process has closed it (or repair a copy)");
    }
    if (rc != 0 && rc != EUCLEAN) return fail(std::string("the repair failed: ") + std::strerror(rc));
    // Written before the EUCLEAN cases, so a repair that did not succeed still reports how far it
    // got.
    doc["repair"] = {{"chunks", r.chunks}, {"segments", r.segments}, {"free_chunks", r.free_chunks}, {"merged", r.merged}};
    // EUCLEAN comes in two forms. With no violations counted the repair could not be carried
    // through, and `what` and `where` name the obstacle; the message also warns that the copy was
    // left as it was. With violations counted, the repair ran and damage remained.
    if (rc == EUCLEAN && r.violations == 0) {
        return fail(std::string("the heap cannot be mended: ") + r.what + " at " + hex(u(r.where)) +
                    (in_place ? std::string() : "; " + target + " is an unrepaired copy"));
    }
    if (rc == EUCLEAN) return fail(std::string("still damaged after the repair: ") + r.what);
    doc["ok"] = true;
    return EXIT_DONE;
}

int cmd_copy(const std::string &path, const std::string &target, bool compact, const std::string &since, json &doc) {
    doc["command"] = "copy";
    doc["file"] = {{"path", path}};
    doc["output"] = target;
    auto fail = [&](const std::string &error) {
        doc["ok"] = false;
        doc["error"] = error;
        return EXIT_REFUSED;
    };
    file_facts facts;
    std::string error;
    if (!read_file_facts(path, facts, error)) return fail(error);
    // Stricter than the `why` test in cmd_repair: any other kind of header is refused, whatever
    // the reason.
    if (facts.kind != header_kind::database) return fail("not a finished mavrek database");
    // As in cmd_repair, the file is mapped at its recorded base, so that range must be free in
    // this process.
    if (int err = 0; mavrek_address_range_free(u(facts.header.base), facts.region_size(), &err) == 0) {
        return fail("the database's address range is taken in this process");
    }
    // Shared, as the programs that use it have it: the copy's moment is
    // their key mutex.
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(path.c_str(), &created, facts.header.base, MAVREK_MAP_SHARED, 0);
    if (h == nullptr) {
        const std::string why = library_trace().last_error();
        return fail("the library refused it" + (why.empty() ? std::string() : ": " + why));
    }
    // A delta is taken from a whole copy beside it, removed afterwards.
    const std::string whole = since.empty() ? target : target + ".copy";
    // With `since` the library writes to the ".copy" name and does not see the real target, so an
    // existing target has to be caught here. It is reported with the text for EEXIST.
    if (!since.empty() && ::access(target.c_str(), F_OK) == 0) {
        mavrek_uninit(h);
        return fail("the copy failed: " + std::string(std::strerror(EEXIST)));
    }
    mavrek_copy_report_s r{};
    // When no delta is wanted, `whole` is the target itself and this call completes the command's
    // work.
    const int rc = mavrek_copy(h, whole.c_str(), compact ? MAVREK_COPY_COMPACT : 0, &r);
    mavrek_uninit(h);
    if (rc != 0) {
        const std::string why = library_trace().last_error();
        return fail(std::string("the copy failed: ") + std::strerror(rc) + (why.empty() ? std::string() : ": " + why));
    }
    if (!since.empty()) {
        delta_summary d;
        // `since` is the older state, `whole` the new one, and the difference goes to `target`. A
        // non-empty string is the reason for a failure.
        const std::string why = write_delta(since, whole, target, d);
        ::unlink(whole.c_str());
        // Tested after the whole copy has been removed, so that a failed delta does not leave it
        // behind.
        if (!why.empty()) return fail("the delta failed: " + why);
        doc["delta"] = {{"since", since}, {"pages", d.pages}, {"base_size", d.base_size}, {"size", d.new_size}};
    }
    // held_us is cut down to whole microseconds: 1999 ns are shown as 1. "moment" names the lock
    // that fixed the instant the copy shows.
    doc["copy"] = {{"bytes", r.bytes},
                   {"file_size", r.file_size},
                   {"cloned", r.cloned != 0},
                   {"compacted", compact},
                   {"moment", r.key_mutex != 0 ? "key mutex" : "file lock"},
                   {"held_us", r.held_ns / 1000}};
    doc["ok"] = true;
    return EXIT_DONE;
}

// Works on files alone: the library does not map the database here, so no address range needs to
// be free.
int cmd_apply(const std::string &base, const std::string &delta, const std::string &output, json &doc) {
    doc["command"] = "apply";
    doc["file"] = {{"path", base}};
    doc["output"] = output;
    delta_summary d;
    if (std::string why = apply_delta(base, delta, output, d); !why.empty()) {
        doc["ok"] = false;
        doc["error"] = "the delta was not applied: " + why;
        return EXIT_REFUSED;
    }
    doc["delta"] = {{"path", delta}, {"pages", d.pages}, {"base_size", d.base_size}, {"size", d.new_size}};
    doc["ok"] = true;
    return EXIT_DONE;
}

int cmd_create(const std::string &path, uint64_t size, uint64_t address, json &doc) {
    doc["command"] = "create";
    doc["file"] = {{"path", path}};
    auto fail = [&](const std::string &error) {
        doc["ok"] = false;
        doc["error"] = error;
        return EXIT_REFUSED;
    };
    struct stat st {};
    // lstat also succeeds on a symbolic link that leads nowhere, so such a name counts as taken
    // too. errno is meaningful just after a failure, which is why it is read on the next line.
    if (::lstat(path.c_str(), &st) == 0) return fail("the file exists already");
    if (errno != ENOENT) return fail(std::string("cannot look at the file: ") + std::strerror(errno));
    // Address 0 means that the caller left the choice to the tool.
    const uint64_t want = address != 0 ? address : CREATE_DEFAULT_ADDRESS;
    // The tested range covers at least the header page, even for a smaller size. The creation call
    // below still receives the size as it was given.
    const uint64_t len = std::max<uint64_t>(size, heap::REGION_HEADER_PAGE);
    if (int err = 0; mavrek_address_range_free(want, len, &err) == 0) {
        return fail("the address range " + hex(want) + "-" + hex(want + len) +
                    (err == EEXIST ? " is taken in this process" : std::string(" cannot be mapped: ") + std::strerror(err)));
    }
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(path.c_str(), &created, reinterpret_cast<void *>(want),
                                      MAVREK_MAP_SHARED | MAVREK_CREATE_ONLY, size);
    if (h == nullptr) {
        // A failed creation leaves nothing (the library removes what it
        // made); a file that was there is another's.
        const std::string why = library_trace().last_error();
        return fail("the library could not create it" + (why.empty() ? std::string() : ": " + why));
    }
    // Base and size are taken from the mapped header and must be read before mavrek_uninit closes
    // the handle. They are the real values and may differ from what was asked for.
    const uint64_t base = u(h->header->base);
    const uint64_t region = u(h->header->end) - base;
    mavrek_msync(h);
    mavrek_uninit(h);
    if (created == 0) return fail("the file appeared meanwhile and was opened, not created");
    doc["base"] = hex(base);
    doc["size"] = region;
    doc["heap_capacity"] = region - heap::HEAP_AREA_OFFSET;
    // The file exists by now, and the document already holds its real base and size; the command
    // is refused because a caller who relied on the requested address would be misled.
    if (base != want) return fail("the database was created at " + hex(base) + ", not at " + hex(want));
    doc["ok"] = true;
    return EXIT_DONE;
}

// ---- text output ----------------------------------------------------------

namespace {

// Strings come out without the quotes that dump() would add, null becomes "-", and numbers and
// booleans are printed as JSON writes them.
std::string str(const json &j) {
    if (j.is_null()) return "-";
    if (j.is_string()) return j.get<std::string>();
    return j.dump();
}

// Expects an object built by session::where. An offset is printed with a plus sign in front to set
// it apart from an address, and a null one reads "outside".
std::string off(const json &j) {
    const json &o = j["offset"];
    if (o.is_null()) return "outside";
    std::string s = hex(o.get<uint64_t>());
    s.insert(s.begin(), '+');
    return s;
}

void line(const char *label, const std::string &value) { std::printf("  %-18s %s\n", label, value.c_str()); }

void print_file_and_header(const json &doc) {
    const json &f = doc["file"];
    std::printf("file %s\n", str(f["path"]).c_str());
    // The size is missing when the file could not be read, and the header when the file is no
    // database. Both are tested because a const JSON object must not be indexed with a key it
    // lacks.
    if (f.contains("size")) {
        line("size", str(f["size"]) + " bytes");
        line("disk", str(f["disk_bytes"]) + " bytes allocated");
    }
    if (!doc.contains("header")) return;
    const json &h = doc["header"];
    std::printf("header\n");
    line("version", str(h["version"]));
    line("base", str(h["base"]));
    line("data_start", str(h["data_start"]));
    line("end", str(h["end"]) + "  (region " + str(h["region_size"]) + " bytes)");
    line("initialized", str(h["initialized"]));
    line("base_handle", str(h["base_handle"]));
    line("mspace", str(h["mspace"]));
    line("key mutex", str(h["key_mutex"]));
}

// size_key picks the field and also the wording: "size" for small bins, which hold one size, and
// "from" for tree bins, where the number is a lower bound.
void print_bins(const char *label, const json &bins, const char *size_key) {
    if (bins.empty()) {
        line(label, "empty");
        return;
    }
    std::printf("  %s\n", label);
    for (const json &b : bins) {
        std::printf("    bin %2s  %s %-10s %6s chunks %12s bytes\n", str(b["bin"]).c_str(),
                    std::string(size_key) == "chunk_size" ? "size" : "from", str(b[size_key]).c_str(),
                    str(b["chunks"]).c_str(), str(b["bytes"]).c_str());
    }
}

void print_statistics(const json &mi) {
    std::printf("statistics\n");
    for (const auto &[k, v] : mi.items()) line(k.c_str(), str(v));
}

void print_tracker_summary(const json &t) {
    std::printf("tracker record %s (%s)\n", str(t["address"]).c_str(), off(t).c_str());
    line("flags", hex(t["flags"].get<uint64_t>()) + " " + str(t["flag_names"]));
    const auto start = static_cast<time_t>(t["start_time"].get<int64_t>());
    // Stays "?" if gmtime_r cannot convert the recorded time, so an odd start_time does not stop
    // the rest of the summary.
    char when[64] = "?";
    if (std::tm tm{}; gmtime_r(&start, &tm) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tm);
    line("started", str(t["start_time"]) + " (" + when + ")");
    line("entries", str(t["entry_count"]) + " of 32767");
    line("untracked blocks", str(t["untracked_count"]));
    line("add calls", str(t["add_calls"]));
    line("remove calls", str(t["remove_calls"]));
    line("backtrace callsite", str(t["backtrace_callsite"]));
    line("area", str(t["area"]));
}

// `points` adds a column for points_into_region. The blocks of a walk do not have that key, so it
// has to be false for them.
void print_blocks(const json &blocks, bool points) {
    std::printf("%-18s %-12s %12s %-10s %-18s %s%s\n", "address", "offset", "chunk size", "trailer", "callsite",
                points ? "points " : "", "kind");
    for (const json &b : blocks) {
        const auto trailer = b["trailer"].get<uint32_t>();
        std::string t = "-";
        // The trailer is shown for ordinary blocks; for other kinds the document holds a raw
        // number that is no tracker index, and "-" is printed instead.
        if (str(b["kind"]) == "block") t = trailer == TRAILER_UNTRACKED ? "untracked" : std::to_string(trailer);
        std::printf("%-18s %-12s %12s %-10s %-18s %s%s\n", str(b["address"]).c_str(), off(b).c_str(),
                    str(b["chunk_size"]).c_str(), t.c_str(), str(b["callsite"]).c_str(),
                    points ? (b["points_into_region"].get<bool>() ? "yes    " : "no     ") : "",
                    str(b["kind"]).c_str());
    }
}

void print_info(const json &doc) {
    print_file_and_header(doc);
    if (doc.contains("check")) {
        // The temporary string lives until the printf call is complete, so its c_str() is valid
        // there.
        std::printf("heap %s\n", doc["check"]["ok"].get<bool>()
                                     ? "sound"
                                     : ("damaged: " + str(doc["check"]["violation_count"]) + " violations").c_str());
    }
    // A refused file has no "heap" entry. The output then ends after the header and the check
    // result, and the error follows on stderr.
    if (!doc.contains("heap")) return;
    const json &h = doc["heap"];
    line("state", str(h["state"]));
    line("footprint", str(h["footprint"]) + " (max " + str(h["max_footprint"]) + ")");
    std::printf("  segments (newest first)\n");
    for (const json &s : h["segments"]) {
        std::printf("    %-18s %-12s size %-12s flags %s\n", str(s["address"]).c_str(), off(s).c_str(),
                    str(s["size"]).c_str(), str(s["flags"]).c_str());
    }
    line("top", str(h["top"]["address"]) + " " + off(h["top"]) + " size " + str(h["top"]["size"]));
    line("dv", h["dv"].is_null() ? "none" : str(h["dv"]["address"]) + " " + off(h["dv"]) + " size " + str(h["dv"]["size"]));
    const json &c = h["chunks"];
    line("chunks", str(c["in_use"]) + " in use (" + str(c["in_use_bytes"]) + " bytes), " + str(c["free"]) +
                       " free (" + str(c["free_bytes"]) + " bytes)");
    line("smallmap", str(h["smallmap"]));
    line("treemap", str(h["treemap"]));
    print_bins("small bins", h["small_bins"], "chunk_size");
    print_bins("tree bins", h["tree_bins"], "min_size");
    print_statistics(doc["statistics"]);
    if (doc["tracker"].is_null()) {
        std::printf("tracker record none found\n");
    } else {
        print_tracker_summary(doc["tracker"]);
        if (doc["tracker_records"].size() > 1) line("others", doc["tracker_records"].dump());
    }
    if (doc["undo_logs"].empty()) std::printf("undo log none found\n");
    for (const json &l : doc["undo_logs"]) {
        std::printf("undo log %s (%s) in block %s: count %s%s%s\n", str(l["address"]).c_str(), off(l).c_str(),
                    str(l["block"]).c_str(), str(l["count"]).c_str(), l["pending"].get<bool>() ? ", pending" : "",
                    l["count_valid"].get<bool>() ? "" : ", count out of range");
        for (const json &e : l["entries"]) {
            std::printf("    %-18s logged %-18s now %s\n", str(e["address"]).c_str(), str(e["logged_value"]).c_str(),
                        str(e["current_value"]).c_str());
        }
    }
}

// What check looked at besides the heap: the records it found and checked,
// or that it found none.
void print_checked(const json &checked) {
    const json &trackers = checked["tracker_records"];
    const json &logs = checked["undo_logs"];
    // One test serves both lists, since cmd_check leaves them null together or fills them
    // together.
    if (trackers.is_null()) {
        std::printf("  tracker and undo-log records not looked for: the heap is damaged\n");
        return;
    }
    if (trackers.empty()) std::printf("  no tracker record found in the heap's blocks\n");
    for (const json &t : trackers) std::printf("  checked the tracker record at %s\n", str(t).c_str());
    if (logs.empty()) std::printf("  no undo log found in the heap's blocks\n");
    for (const json &l : logs) {
        std::printf("  checked the undo log at %s (count %s)\n", str(l["address"]).c_str(), str(l["count"]).c_str());
    }
}

void print_check(const json &doc) {
    const std::string path = str(doc["file"]["path"]);
    // "ok" covers the records as well as the heap, so a sound heap with a faulty tracker or undo
    // log takes the second path and has its violations listed.
    if (doc["ok"].get<bool>()) {
        std::printf("%s: heap sound (%s segments, %s chunks)\n", path.c_str(), str(doc["segments"]).c_str(),
                    str(doc["chunks"]).c_str());
        print_checked(doc["checked"]);
        return;
    }
    std::printf("%s: heap damaged: %s violations\n", path.c_str(), str(doc["check"]["violation_count"]).c_str());
    for (const json &v : doc["violations"]) {
        std::printf("  %-18s %-12s %-8s %s\n", str(v["address"]).c_str(), off(v).c_str(), str(v["part"]).c_str(),
                    str(v["what"]).c_str());
    }
    print_checked(doc["checked"]);
}

void print_tracker(const json &doc) {
    if (doc["record"].is_null()) {
        std::printf("no tracker record found\n");
        return;
    }
    const json &t = doc["record"];
    print_tracker_summary(t);
    std::printf("%-7s %-18s %10s %12s\n", "index", "callsite", "allocs", "bytes");
    for (const json &e : t["entries"]) {
        std::printf("%-7s %-18s %10s %12s\n", str(e["index"]).c_str(), str(e["callsite"]).c_str(),
                    str(e["allocs"]).c_str(), str(e["bytes"]).c_str());
    }
    if (!doc["other_records"].empty()) std::printf("other records: %s\n", doc["other_records"].dump().c_str());
}

void print_stats(const json &doc) {
    print_statistics(doc["statistics"]);
    const json &f = doc["free"];
    std::printf("free space (the top included)\n");
    line("free chunks", str(f["free_chunks"]) + " (" + str(f["free_chunk_bytes"]) + " bytes), not counting the top");
    line("top", str(f["top_size"]) + " bytes");
    line("dv", str(f["dv_size"]) + " bytes");
    line("total free", str(f["total_free_bytes"]) + " bytes");
    line("largest free chunk", str(f["largest_free_chunk"]) + " bytes" +
                                   (f["largest_free_chunk_is_top"].get<bool>() ? " (the top)" : ""));
    line("largest below top", str(f["largest_free_chunk_below_top"]) + " bytes");
    char frag[32];
    // The document keeps a fraction and the text shows a percentage: 0.4 is printed as 40.0%.
    std::snprintf(frag, sizeof frag, "%.1f%%", 100.0 * f["fragmentation"].get<double>());
    line("fragmentation", frag);
    line("given back", str(f["released_bytes"]) + " bytes");
    print_bins("small bins", doc["small_bins"], "chunk_size");
    print_bins("tree bins", doc["tree_bins"], "min_size");
    std::printf("file %s bytes, %s on disk\n", str(doc["file"]["size"]).c_str(), str(doc["file"]["disk_bytes"]).c_str());
}

}  // namespace

void print_picture(const json &p) {
    std::printf("wrote %s: %s shapes in %s rectangles, one row %s bytes", str(p["path"]).c_str(),
                str(p["shapes"]).c_str(), str(p["rectangles"]).c_str(), str(p["row_bytes"]).c_str());
    // A merge width of 0 means that no neighbours were joined, and the remark is left out.
    if (p["merged_within"].get<uint64_t>() != 0) {
        std::printf(", neighbours merged within %s bytes%s", str(p["merged_within"]).c_str(),
                    p["merged_kinds"].get<bool>() ? " (of any kind)" : "");
    }
    std::printf("\n");
}

void print_repair(const json &doc) {
    const json &r = doc["repair"];
    std::printf("%s: repaired into %s (%s chunks in %s segments walked, %s free chunks rebinned, %s merged)\n",
                str(doc["file"]["path"]).c_str(), str(doc["output"]).c_str(), str(r["chunks"]).c_str(),
                str(r["segments"]).c_str(), str(r["free_chunks"]).c_str(), str(r["merged"]).c_str());
}

// Chooses the output by command name and by what the document contains. Most commands print a
// result just when "ok" is true. "check" also prints when it has violations to list, and "info"
// when the file could at least be read. The copy branch that looks for "delta" must stay ahead of
// the plain one, which would match as well.
void print_text(const json &doc) {
    const std::string cmd = str(doc["command"]);
    const bool ok = doc.value("ok", false);
    if (cmd == "check" && (ok || doc.contains("violations"))) {
        print_check(doc);
    } else if (cmd == "info" && doc["file"].contains("size")) {
        print_info(doc);  // what it read of a file it refused, too
    } else if (ok && cmd == "walk") {
        print_blocks(doc["blocks"], false);
        std::printf("%s blocks, %s bytes", str(doc["matched"]).c_str(), str(doc["matched_bytes"]).c_str());
        if (doc["shown"] != doc["matched"]) std::printf(" (%s shown)", str(doc["shown"]).c_str());
        std::printf("\n");
    } else if (ok && cmd == "leaks") {
        print_blocks(doc["leaks"], true);
        std::printf("%s unreferenced blocks, %s bytes", str(doc["count"]).c_str(), str(doc["bytes"]).c_str());
        if (!doc["complete"].get<bool>()) {
            std::printf(" (incomplete: the scan stopped at its budget of %g s)", doc["budget_seconds"].get<double>());
        }
        std::printf("\n");
    } else if (ok && cmd == "tracker") {
        print_tracker(doc);
    } else if (ok && cmd == "stats") {
        print_stats(doc);
    } else if (ok && cmd == "map") {
        // Its picture's line below is all it says.
    } else if (ok && cmd == "create") {
        std::printf("created %s: base %s, %s bytes\n", str(doc["file"]["path"]).c_str(), str(doc["base"]).c_str(),
                    str(doc["size"]).c_str());
    } else if (ok && cmd == "repair") {
        print_repair(doc);
    } else if (ok && cmd == "apply") {
        std::printf("%s: %s pages of %s applied into %s (%s bytes)\n", str(doc["file"]["path"]).c_str(),
                    str(doc["delta"]["pages"]).c_str(), str(doc["delta"]["path"]).c_str(), str(doc["output"]).c_str(),
                    str(doc["delta"]["size"]).c_str());
    } else if (ok && cmd == "copy" && doc.contains("delta")) {
        std::printf("%s: delta from %s into %s (%s changed pages), heap calls held back for %s us\n",
                    str(doc["file"]["path"]).c_str(), str(doc["delta"]["since"]).c_str(), str(doc["output"]).c_str(),
                    str(doc["delta"]["pages"]).c_str(), str(doc["copy"]["held_us"]).c_str());
    } else if (ok && cmd == "copy") {
        const json &c = doc["copy"];
        std::printf("%s: %s into %s (%s bytes, file %s bytes%s), heap calls held back for %s us\n",
                    str(doc["file"]["path"]).c_str(), c["cloned"].get<bool>() ? "cloned" : "copied",
                    str(doc["output"]).c_str(), str(c["bytes"]).c_str(), str(c["file_size"]).c_str(),
                    c["compacted"].get<bool>() ? ", compacted" : "", str(c["held_us"]).c_str());
    }
    if (ok && doc.contains("picture")) print_picture(doc["picture"]);
    // Flushed before anything goes to stderr, so that the error follows the output when both end
    // up in the same place.
    std::fflush(stdout);
    if (!ok && doc.contains("error")) std::fprintf(stderr, "mavrek: %s: %s\n", str(doc["file"]["path"]).c_str(), str(doc["error"]).c_str());
}

}  // namespace mavrek::tool
