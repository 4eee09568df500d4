// The file format, pinned by files kept in the repository: the fuzz
// corpus's seeds (fuzz/corpus) and the databases in tests/golden, each
// made once by a fixed sequence of calls.  Each is opened from a copy, in
// a child of its own (it maps at the base address its header records), and
// what this build makes of it is compared with tests/golden/<case>.txt: the
// header's words, the open (never a new heap; or the step that refused
// it), the tracker or undo-log record attached from the header's base
// handle, every violation the checker reports, every block the walk gives
// (offset from the base and chunk size) and the statistics.  Neither the
// files nor the expectations are written by the code under test: a change
// to the format fails here until the expectations are rewritten on purpose
// with MAVREK_GOLDEN_UPDATE=1 (tests/golden/README.md).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mavrek.h"
#include "support.h"

namespace mavrek::test {
namespace {

// What the header's base handle holds, and so what is attached after the
// open: nothing, the call-site tracker's record, or the undo-log record.
enum class attach { none, tracker, undo };

// What the library must make of the file, besides matching its
// expectations: a sound heap, or damage it refuses (the open, or the
// record attached) or that the checker reports.
enum class verdict { sound, refused, reported };

struct golden_case {
    const char *name;  // the expectations are tests/golden/<name>.txt
    const char *file;  // from the source tree's root
    attach with;
    verdict must;
};

const golden_case cases[] = {
    {"corpus_new_4k", "fuzz/corpus/new-4k.db", attach::none, verdict::sound},
    {"corpus_new_16k", "fuzz/corpus/new-16k.db", attach::none, verdict::sound},
    {"corpus_blocks_32k", "fuzz/corpus/blocks-32k.db", attach::none, verdict::sound},
    {"corpus_grown", "fuzz/corpus/grown.db", attach::none, verdict::sound},
    {"corpus_undo_8k", "fuzz/corpus/undo-8k.db", attach::undo, verdict::sound},
    {"corpus_tracker", "fuzz/corpus/tracker.db", attach::tracker, verdict::sound},
    {"corpus_found_undo_misaligned_entry", "fuzz/corpus/found-undo-misaligned-entry.db",
      attach::undo, verdict::reported},
    {"corpus_damaged_head_byte", "fuzz/corpus/damaged-head-byte.db", attach::none, verdict::reported},
    {"corpus_damaged_size_zero", "fuzz/corpus/damaged-size-zero.db", attach::none, verdict::reported},
    {"corpus_damaged_size_wraps", "fuzz/corpus/damaged-size-wraps.db", attach::none, verdict::reported},
    {"corpus_damaged_size_past_end", "fuzz/corpus/damaged-size-past-end.db", attach::none, verdict::reported},
    {"corpus_damaged_small_link_self", "fuzz/corpus/damaged-small-link-self.db", attach::none, verdict::reported},
    {"corpus_damaged_small_link_program", "fuzz/corpus/damaged-small-link-program.db", attach::none, verdict::reported},
    // Its patch lands in bin 0's link, a bin no chunk size maps to: nothing
    // reads it, and the heap is sound.
    {"corpus_damaged_small_bin_below", "fuzz/corpus/damaged-small-bin-below.db", attach::none, verdict::sound},
    {"corpus_damaged_tree_link_program", "fuzz/corpus/damaged-tree-link-program.db", attach::none, verdict::reported},
    {"corpus_damaged_tree_link_self", "fuzz/corpus/damaged-tree-link-self.db", attach::none, verdict::reported},
    {"corpus_damaged_tree_parent_above", "fuzz/corpus/damaged-tree-parent-above.db", attach::none, verdict::reported},
    {"corpus_damaged_dv_program", "fuzz/corpus/damaged-dv-program.db", attach::none, verdict::reported},
    {"corpus_damaged_top_below", "fuzz/corpus/damaged-top-below.db", attach::none, verdict::reported},
    {"corpus_damaged_topsize_wraps", "fuzz/corpus/damaged-topsize-wraps.db", attach::none, verdict::reported},
    {"corpus_damaged_dv_size", "fuzz/corpus/damaged-dv-size.db", attach::none, verdict::reported},
    {"corpus_damaged_segment_loop", "fuzz/corpus/damaged-segment-loop.db", attach::none, verdict::reported},
    {"corpus_damaged_segment_program", "fuzz/corpus/damaged-segment-program.db", attach::none, verdict::reported},
    {"corpus_damaged_segment_size_wraps", "fuzz/corpus/damaged-segment-size-wraps.db", attach::none, verdict::reported},
    {"corpus_damaged_mspace_program", "fuzz/corpus/damaged-mspace-program.db", attach::none, verdict::refused},
    {"corpus_damaged_tracker_area_program", "fuzz/corpus/damaged-tracker-area-program.db",
      attach::tracker, verdict::refused},
    {"corpus_damaged_tracker_record_program", "fuzz/corpus/damaged-tracker-record-program.db",
      attach::tracker, verdict::refused},
    {"corpus_damaged_tracker_count", "fuzz/corpus/damaged-tracker-count.db", attach::tracker, verdict::reported},
    {"corpus_damaged_undo_entry_program", "fuzz/corpus/damaged-undo-entry-program.db", attach::undo, verdict::reported},
    {"corpus_damaged_undo_count", "fuzz/corpus/damaged-undo-count.db", attach::undo, verdict::reported},
    {"resized_trimmed_64k", "tests/golden/resized-trimmed-64k.db", attach::none, verdict::sound},
    {"thread_safe_16k", "tests/golden/thread-safe-16k.db", attach::none, verdict::sound},
};

void PrintTo(const golden_case &c, std::ostream *os) { *os << c.file; }

std::string source_path(const std::string &relative) { return std::string(MAVREK_SOURCE_DIR) + "/" + relative; }

bool updating() {
    const char *v = std::getenv("MAVREK_GOLDEN_UPDATE");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream o;
    o << in.rdbuf();
    return o.str();
}

// An address as the expectations spell it: an offset from the base when
// it lies in the region (or is its end), else the address itself.
struct describer {
    uint64_t base = 0, end = 0;
    std::string operator()(const void *p) const {
        const auto a = reinterpret_cast<uint64_t>(p);
        char buf[32];
        if (a >= base && a <= end) {
            std::snprintf(buf, sizeof buf, "+0x%llx", static_cast<unsigned long long>(a - base));
        } else {
            std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(a));
        }
        return buf;
    }
};

const char *part_name(unsigned kind) {
    switch (kind) {
    case MAVREK_CHECK_HEAP: return "heap";
    case MAVREK_CHECK_TRACKER: return "tracker";
    case MAVREK_CHECK_UNDO: return "undo";
    default: return "?";
    }
}

struct report_sink {
    const describer *at;
    std::ostringstream *out;
};

int on_violation(void *arg, unsigned kind, const void *address, const char *text) {
    auto *s = static_cast<report_sink *>(arg);
    *s->out << "violation " << part_name(kind) << ' ' << (*s->at)(address) << ' ' << text << '\n';
    return 1;
}

int on_block(void *arg, void *mem, size_t size) {
    auto *s = static_cast<report_sink *>(arg);
    *s->out << "block " << (*s->at)(mem) << ' ' << size << '\n';
    return 1;
}

struct outcome {
    bool opened = false, attach_refused = false;
    int created = -1, walked = -1, stats = -1;
    size_t violations = 0;
};

// Everything this build makes of one file, as the expectations hold it.
std::string describe(const golden_case &c, const std::string &copy, trace_capture &trace, outcome &o) {
    std::ostringstream out;
    const std::string bytes = read_text(copy);
    mavrek_header_s raw{};
    std::memcpy(&raw, bytes.data(), std::min(bytes.size(), sizeof raw));
    describer at{reinterpret_cast<uint64_t>(raw.base), reinterpret_cast<uint64_t>(raw.end)};
    out << "file " << bytes.size() << " bytes\n";
    out << "header version " << raw.version << " base " << raw.base << " data_start " << at(raw.data_start)
        << " end " << at(raw.end) << " initialized " << raw.initialized << " base_handle "
        << (raw.base_handle == nullptr ? std::string("null") : at(raw.base_handle)) << " mspace " << at(raw.mspace)
        << '\n';

    trace.clear();
    int created = -1;
    mavrek_handle_s *h = mavrek_init2(copy.c_str(), &created, nullptr, MAVREK_MAP_PRIVATE, 0);
    if (h == nullptr) {
        out << "open refused at message " << trace.refusal() << '\n';
        return out.str();
    }
    o.opened = true;
    o.created = created;
    out << "open created " << created << " version " << mavrek_get_version(h) << '\n';
    at.end = at.base + h->state->heap_len + 4096;

    if (c.with == attach::tracker) {
        trace.clear();
        mavrek_set_callsite_tree(h, reinterpret_cast<memory_tracker_s **>(&h->header->base_handle));
        if (h->tracker != nullptr) {
            out << "tracker attached " << at(h->tracker) << '\n';
        } else {
            o.attach_refused = true;
            out << "tracker refused";
            for (const message &m : trace.all()) {
                if (m.unit == MAVREK_UNIT_MAIN) out << " message " << m.index;
            }
            out << '\n';
        }
    } else if (c.with == attach::undo) {
        auto *log = static_cast<micro_vista_log_s *>(h->header->base_handle);
        mavrek_set_micro_vista(h, log);
        out << "undo attached " << at(log) << '\n';
    }

    report_sink sink{&at, &out};
    o.violations = mavrek_check(h, MAVREK_CHECK_ALL, on_violation, &sink);
    out << "check " << o.violations << " violations\n";
    o.walked = mspace_walk_with_callback(h->header->mspace, on_block, &sink);
    out << "walk " << o.walked << '\n';
    mavrek_mallinfo_s mi{};
    o.stats = mavrek_stats(h, &mi);
    out << "stats " << o.stats << " arena " << mi.arena << " ordblks " << mi.ordblks << " smblks " << mi.smblks
        << " hblks " << mi.hblks << " hblkhd " << mi.hblkhd << " usmblks " << mi.usmblks << " fsmblks "
        << mi.fsmblks << " uordblks " << mi.uordblks << " fordblks " << mi.fordblks << " keepcost " << mi.keepcost
        << '\n';
    EXPECT_EQ(mavrek_uninit(h), 0);
    return out.str();
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l[0] != '#') lines.push_back(l);
    }
    return lines;
}

class GoldenFormat : public ::testing::TestWithParam<golden_case> {};

TEST_P(GoldenFormat, OpensAsRecorded) {
    const golden_case &c = GetParam();
    const std::string expected_path = source_path(std::string("tests/golden/") + c.name + ".txt");
    temp_dir dir;
    const std::string copy = dir.file("copy.db");
    std::filesystem::copy_file(source_path(c.file), copy);
    const int status = run_in_child([&] {
        trace_capture trace;
        outcome o;
        const std::string got = describe(c, copy, trace, o);
        // An existing file is never made a new heap.
        if (o.opened) {
            EXPECT_EQ(o.created, 0);
        }
        switch (c.must) {
        case verdict::sound:
            EXPECT_TRUE(o.opened && !o.attach_refused && o.violations == 0 && o.walked == 0 && o.stats == 0)
                << c.file << " is not sound:\n" << got;
            break;
        case verdict::refused:
            EXPECT_TRUE(!o.opened || o.attach_refused) << c.file << " was not refused:\n" << got;
            break;
        case verdict::reported:
            EXPECT_TRUE(o.opened && !o.attach_refused && o.violations > 0)
                << c.file << " opened without a violation reported:\n" << got;
            break;
        }
        if (updating()) {
            std::ofstream(expected_path, std::ios::binary | std::ios::trunc)
                << "# " << c.file << " as this build opens, checks and walks it.\n"
                << "# Written by MAVREK_GOLDEN_UPDATE=1; a difference is a change of the file format.\n"
                << got;
            return;
        }
        const std::vector<std::string> want = lines_of(read_text(expected_path));
        ASSERT_FALSE(want.empty()) << "no expectations in " << expected_path;
        const std::vector<std::string> have = lines_of(got);
        for (size_t i = 0; i < std::max(want.size(), have.size()); ++i) {
            const std::string w = i < want.size() ? want[i] : "<nothing>";
            const std::string g = i < have.size() ? have[i] : "<nothing>";
            ASSERT_EQ(g, w) << c.file << ", line " << i + 1 << " of the expectations, comments aside (" << want.size()
                            << " lines, this build gives " << have.size() << ")";
        }
    });
    EXPECT_EQ(status, 0) << c.file;
}

INSTANTIATE_TEST_SUITE_P(Files, GoldenFormat, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<golden_case> &i) { return std::string(i.param.name); });

// Every file kept beside the expectations is one of the cases, and every
// seed of the corpus too: a new seed comes with its expectations.
TEST(GoldenFormatCases, EveryKeptFileIsACase) {
    for (const char *folder : {"fuzz/corpus", "tests/golden"}) {
        for (const auto &e : std::filesystem::directory_iterator(source_path(folder))) {
            if (e.path().extension() != ".db") continue;
            const std::string rel = std::string(folder) + "/" + e.path().filename().string();
            bool found = false;
            for (const golden_case &c : cases) found = found || rel == c.file;
            EXPECT_TRUE(found) << rel << " has no case in golden_format_test.cpp";
        }
    }
}

}  // namespace
}  // namespace mavrek::test
