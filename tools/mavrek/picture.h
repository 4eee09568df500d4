// The tool's pictures: the region as it is (map), where the unreferenced
// blocks lie (leaks) and the call sites holding the most (tracker), as SVG.
// Every shape that stands for heap bytes carries data-kind, data-addr,
// data-size (the bytes it stands for) and data-chunks, so that a reader,
// or a test, can add the picture up against the heap.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mavrek::tool {

// A run of the region's bytes drawn as one shape: one chunk, or neighbours
// merged to keep the picture bounded.
struct shape {
    uint64_t addr = 0;
    uint64_t end = 0;    // one past its last byte
    uint64_t bytes = 0;  // the bytes it stands for (leaks: the blocks' only)
    uint64_t chunks = 0;
    std::string kind;       // "block", "heap state", "free", "top", "header", ...
    uint64_t callsite = 0;  // blocks: the call site its trailer names, 0 when none
    // What a shape of several kinds holds ("mixed"): bytes and chunks the
    // heap walk reports (in use) and free ones (free chunks and the top).
    uint64_t used_bytes = 0, used_chunks = 0, free_bytes = 0, free_chunks = 0;
};

// Whether a kind's chunks are those the heap walk reports.
bool walked_kind(const std::string &kind);

struct region_layout {
    uint64_t base = 0, end = 0;
    std::vector<std::pair<uint64_t, uint64_t>> segments;  // base, size
};

enum class colour_by { size, site };

struct picture_summary {
    uint64_t shapes = 0;      // shapes standing for heap bytes
    uint64_t rectangles = 0;  // all the rectangles they take (a shape across rows takes several)
    uint64_t row_bytes = 0;   // the span of one row
    uint64_t merge_cell = 0;  // 0: nothing merged; else the span within which neighbours merged
    bool mixed = false;       // neighbours of different kinds merged too
};

// The region: one row per fixed span, chunks as rectangles as wide as
// they are long.  `shapes` in address order, covering the region.  With
// colour_by::site, `sites` lists the call sites that get their own colour,
// the one holding the most bytes first.
std::string draw_map(const std::string &title, const region_layout &r, std::vector<shape> shapes, colour_by by,
                     const std::vector<uint64_t> &sites, uint64_t max_shapes, picture_summary &sum);

// The region's rows again, with only the unreferenced blocks drawn,
// coloured by size.
std::string draw_leaks(const std::string &title, const region_layout &r, std::vector<shape> leaks,
                       uint64_t max_shapes, picture_summary &sum);

struct site_bar {
    uint32_t index;
    uint64_t callsite;
    uint64_t allocs;
    uint64_t bytes;
};

// A bar chart of the call sites holding the most bytes (`entries` sorted
// by bytes, the most first): the first `top` get a bar each, the rest one
// bar together.
std::string draw_sites(const std::string &title, const std::vector<site_bar> &entries, std::size_t top,
                       picture_summary &sum);

// Why a picture may not be written at `target`, or "": an existing file
// without `force`, a directory, the database itself (`database`).
std::string output_refusal(const std::string &target, const struct stat &database, bool force);
// Writes `text` into a new file at `target` (an existing one, allowed by
// output_refusal, is replaced, not written through); "" or why not.
std::string write_picture(const std::string &target, const std::string &text);

}  // namespace mavrek::tool
