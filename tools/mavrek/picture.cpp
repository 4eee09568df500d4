/*
 * Draws a heap region or call site totals as SVG text, and puts such text into a file. The region
 * pictures share one path: shapes get a fill and are counted for the legend, are merged until they
 * fit the allowed number, and are then laid out in rows of equal byte span. Shapes must come in
 * ascending address order, because merging looks only at neighbours. The legend and notes are
 * settled before the writer is created, as it needs the page height. Before the file is written, a
 * separate check says whether the target may be replaced.
 */
#include "picture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <map>

#include "inspect.h"
#include "svg.h"

namespace mavrek::tool {
namespace {

// Bytes in the unit that reads best: "512 B", "48 KiB", "1.5 MiB".
std::string bytes_text(uint64_t b) {
    const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(b);
    int u = 0;
    // The bound on `u` keeps the index inside `units`; from 1024 TiB up the number just grows.
    while (v >= 1024 && u < 4) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    // One decimal is shown only below 100 and only for a fractional value: 1536 gives "1.5 KiB",
    // 2048 gives "2 KiB", and 153700 gives "150 KiB".
    if (u == 0 || v >= 100 || v == static_cast<double>(static_cast<uint64_t>(v))) {
        std::snprintf(buf, sizeof buf, "%.0f %s", v, units[u]);
    } else {
        std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    }
    return buf;
}

// ---- the page ---------------------------------------------------------

constexpr double LEFT = 96;        // row labels to the left of it
// Also the divisor that turns a row's bytes into pixels. Row spans are powers of two from 4096 up,
// so 1024 divides them exactly: the smallest span gives 4 bytes a pixel.
constexpr double WIDTH = 1024;     // the drawing area of a row
constexpr double ROW_H = 14;
constexpr double ROW_STEP = 22;    // a row, its segment strip and a gap
constexpr double TOP_Y = 46;       // below the title lines
constexpr uint64_t MAX_ROWS = 48;  // a row spans a power of two, at least a page
constexpr double LEGEND_STEP = 16;

// ---- colours ----------------------------------------------------------

// In-use blocks by size class: light for small, dark for large.
constexpr uint64_t CLASS_LIMITS[] = {64, 256, 1024, 4096, 65536, 1 << 20};
// One class for each limit and one for what exceeds the last. Both fill tables need this many
// entries; a shorter list would leave null pointers at its end.
constexpr std::size_t CLASSES = std::size(CLASS_LIMITS) + 1;
const char *const CLASS_FILL[CLASSES] = {"#c6dbef", "#9ecae1", "#6baed6", "#4292c6", "#2171b5", "#08519c", "#08306b"};
// Leaks by size class: warm, light for small.
const char *const LEAK_FILL[CLASSES] = {"#fee391", "#fec44f", "#fe9929", "#ec7014", "#cc4c02", "#993404", "#662506"};
// Call sites, the one holding the most first.
const char *const SITE_FILL[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                                 "#8c564b", "#e377c2", "#bcbd22", "#17becf", "#393b79"};
constexpr const char *OTHER_SITES_FILL = "#c7c7c7";
constexpr const char *UNTRACKED_FILL = "#fff7bc";
constexpr const char *MIXED_FILL = "#969696";

// Limits are inclusive: 64 bytes is class 0, 65 is class 1, and anything over 1 MiB is the last
// class, 6.
std::size_t size_class(uint64_t size) {
    std::size_t c = 0;
    while (c < std::size(CLASS_LIMITS) && size > CLASS_LIMITS[c]) ++c;
    return c;
}

std::string class_label(std::size_t c) {
    if (c < std::size(CLASS_LIMITS)) return "up to " + bytes_text(CLASS_LIMITS[c]);
    return "over " + bytes_text(CLASS_LIMITS[std::size(CLASS_LIMITS) - 1]);
}

// `kind` is compared with the kind of a shape, and `label` is the wording the legend shows for it.
struct fixed_kind {
    const char *kind;
    const char *fill;
    const char *label;
};
// What is not an ordinary block, in the order the legend lists it.
const fixed_kind FIXED[] = {
    {"header", "#bdbdbd", "database header"},
    {"heap state", "#6a51a3", "heap state"},
    {"segment record", "#000000", "segment record"},
    {"tracker record", "#ce1256", "tracker record"},
    {"tracker area", "#f768a1", "tracker area"},
    {"free", "#fdae6b", "free chunk"},
    {"top", "#a1d99b", "top (free, at the end of the newest segment)"},
    {"fencepost", "#525252", "segment end (fenceposts, the top's reserve)"},
    {"outside", "#f0f0f0", "in no segment"},
};

// Null for a kind that has no row in the table; draw_map then falls back to the grey fill and the
// kind's own name.
const fixed_kind *fixed(const std::string &kind) {
    for (const fixed_kind &f : FIXED) {
        if (kind == f.kind) return &f;
    }
    return nullptr;
}

// ---- merging ----------------------------------------------------------

struct drawn {
    // A copy, so merging can rewrite its end, kind and totals while the caller's list keeps the
    // blocks as they were.
    shape s;
    std::string fill;
};

// Neighbours whose starts lie within one cell (of `cell` bytes from
// `base`) merge: of one kind and colour, or, with `any`, of every kind.
std::vector<drawn> merge(const std::vector<drawn> &in, uint64_t base, uint64_t cell, bool any) {
    std::vector<drawn> out;
    out.reserve(in.size());
    for (const drawn &d : in) {
        if (!out.empty()) {
            drawn &b = out.back();
            const bool same = b.s.kind == d.s.kind && b.fill == d.fill;
            // A merged shape keeps the address of its first member, so the cell it is compared by
            // does not move. With cells of 16 bytes, starts at offsets 0 and 8 join, and one at 16
            // begins a new shape. The subtraction needs each address to be at or above `base`.
            if ((b.s.addr - base) / cell == (d.s.addr - base) / cell && (any || same)) {
                if (b.s.kind != d.s.kind) b.s.kind = "mixed";
                if (b.fill != d.fill) b.fill = MIXED_FILL;
                // 0 stands for no single call site; the title and attributes then leave the site
                // out.
                if (b.s.callsite != d.s.callsite) b.s.callsite = 0;
                // The end moves to that of the newest member, so any gap between the two is drawn
                // as part of the shape, while `bytes` stays the sum of the members.
                b.s.end = d.s.end;
                b.s.bytes += d.s.bytes;
                b.s.chunks += d.s.chunks;
                b.s.used_bytes += d.s.used_bytes;
                b.s.used_chunks += d.s.used_chunks;
                b.s.free_bytes += d.s.free_bytes;
                b.s.free_chunks += d.s.free_chunks;
                continue;
            }
        }
        out.push_back(d);
    }
    return out;
}

// At most `max` shapes: like neighbours merge within a cell that grows from
// one pixel's bytes, doubling, up to a row; if that is not enough, any
// neighbours merge, the cell growing from a pixel again.
void bound(std::vector<drawn> &v, uint64_t base, uint64_t pixel, uint64_t row, uint64_t max, picture_summary &sum) {
    // Each round works on the result of the one before, and the loop stops as soon as the count
    // fits. Growing the cell slowly keeps as much detail as the limit allows. The last cell tried
    // is kept in `sum` for the note below the picture.
    for (uint64_t cell = std::max<uint64_t>(pixel, 1); v.size() > max && cell <= row; cell *= 2) {
        sum.merge_cell = cell;
        v = merge(v, base, cell, false);
    }
    // No upper limit on the cell is needed: once it covers the whole region, one shape is left.
    // That makes a `max` of at least 1 a precondition whenever there are shapes.
    for (uint64_t cell = std::max<uint64_t>(pixel, 1); v.size() > max; cell *= 2) {
        // This loop starts again from a pixel, so the larger cell of the two passes is the one to
        // report.
        sum.merge_cell = std::max(sum.merge_cell, cell);
        sum.mixed = true;
        v = merge(v, base, cell, true);
    }
}

// ---- rows ---------------------------------------------------------------

struct rows {
    // `span` is the bytes in one row and `count` the number of rows; every conversion from address
    // to position rests on these and `base`.
    uint64_t base, span, count;

    explicit rows(const region_layout &r) : base(r.base) {
        // An empty region counts as one byte, so that there is still one row to draw.
        const uint64_t len = std::max<uint64_t>(r.end - r.base, 1);
        span = 4096;
        while (span * MAX_ROWS < len) span *= 2;
        // Rounds up, so a partly filled last row counts. A region of 1 MiB gets a span of 32768,
        // the first doubling for which 48 rows suffice, and so 32 rows of 32 bytes a pixel.
        count = (len + span - 1) / span;
    }
    double y(uint64_t row) const { return TOP_Y + static_cast<double>(row) * ROW_STEP; }
    // The position one row past the last, which is where the space for the legend begins.
    double height() const { return y(count); }
    uint64_t pixel_bytes() const { return std::max<uint64_t>(span / static_cast<uint64_t>(WIDTH), 1); }

    void labels(svg_writer &svg, const region_layout &r) const {
        for (uint64_t i = 0; i < count; ++i) {
            // The label is the offset from the start of the region, not an address.
            svg.text(LEFT - 6, y(i) + ROW_H - 3, "+" + hex(i * span), {{"text-anchor", "end"}});
            // Cuts the last row's frame at the end of the region, so a partly used row is visibly
            // shorter.
            const uint64_t row_end = std::min(r.end, base + (i + 1) * span);
            svg.rect(LEFT, y(i), static_cast<double>(row_end - base - i * span) * WIDTH / static_cast<double>(span),
                     ROW_H, "#ffffff", {{"stroke", "#d9d9d9"}, {"stroke-width", "0.5"}});
        }
    }

    // A run of bytes as one rectangle per row it touches; the first
    // carries `first` and `title`, the others name it.
    uint64_t draw(svg_writer &svg, uint64_t a, uint64_t e, double dy, double h, const std::string &fill,
                  const svg_attributes &first, const std::string &title) const {
        uint64_t n = 0;
        // An empty run is treated as one byte and so still shows as one pixel. It also keeps `e -
        // 1` from falling below `a` in the row loop.
        if (e <= a) e = a + 1;
        // Uses the last byte, not the end, so a run that stops exactly at a row boundary does not
        // spill into the next row. With a span of 4096, offsets 4000 to 4200 give 96 bytes, or 24
        // pixels, at the end of row 0 and 104 bytes, or 26 pixels, at the start of row 1.
        for (uint64_t row = (a - base) / span; row <= (e - 1 - base) / span; ++row) {
            const uint64_t rs = base + row * span;
            const uint64_t pa = std::max(a, rs), pe = std::min(e, rs + span);
            const double x = LEFT + static_cast<double>(pa - rs) * WIDTH / static_cast<double>(span);
            // Narrower than a pixel: one pixel wide.  A wider one leaves a
            // hairline at its end, so that neighbours of one colour show
            // as two.
            double w = std::max(1.0, static_cast<double>(pe - pa) * WIDTH / static_cast<double>(span));
            // Only the piece holding the run's end is shortened; a piece that continues on the
            // next row reaches the edge in full.
            if (w > 3 && pe == e) w -= 0.5;
            if (n == 0) {
                svg.rect(x, y(row) + dy, w, h, fill, first, title);
            } else {
                // Continuation pieces carry just the starting address of the run, so a reader of
                // the SVG that sums sizes counts each run once.
                svg.rect(x, y(row) + dy, w, h, fill, {{"data-part-of", hex(a)}});
            }
            ++n;
        }
        return n;
    }

    // The strip sits 1 unit under the row and is 3 high, ending at 18 of the 22 units of a row
    // step. The count that draw returns is dropped, so segments do not add to the summary's
    // rectangles.
    void segments(svg_writer &svg, const region_layout &r) const {
        for (const auto &[b, size] : r.segments) {
            draw(svg, b, b + size, ROW_H + 1, 3, "#252525",
                 {{"data-kind", "segment"}, {"data-addr", hex(b)}, {"data-size", std::to_string(size)}},
                 "segment at " + hex(b) + ", " + std::to_string(size) + " bytes");
        }
    }
};

// The used and free split is written only for mixed shapes; for the others the kind itself tells
// which it is.
svg_attributes shape_attributes(const shape &s) {
    svg_attributes a = {{"data-kind", s.kind},
                        {"data-addr", hex(s.addr)},
                        {"data-size", std::to_string(s.bytes)},
                        {"data-chunks", std::to_string(s.chunks)}};
    if (s.callsite != 0) a.push_back({"data-site", hex(s.callsite)});
    if (s.kind == "mixed") {
        a.push_back({"data-used-bytes", std::to_string(s.used_bytes)});
        a.push_back({"data-used-chunks", std::to_string(s.used_chunks)});
        a.push_back({"data-free-bytes", std::to_string(s.free_bytes)});
        a.push_back({"data-free-chunks", std::to_string(s.free_chunks)});
    }
    return a;
}

std::string shape_title(const shape &s) {
    std::string t = s.kind + ", " + std::to_string(s.bytes) + " bytes at " + hex(s.addr);
    if (s.chunks != 1) t += ", " + std::to_string(s.chunks) + " chunks";
    if (s.callsite != 0) t += ", call site " + hex(s.callsite);
    return t;
}

// A shape counts once however many rows it crosses, while each piece of it counts as a rectangle.
// Both totals are added to what `sum` already holds.
void draw_shapes(svg_writer &svg, const rows &rw, const std::vector<drawn> &v, picture_summary &sum) {
    for (const drawn &d : v) {
        sum.rectangles += rw.draw(svg, d.s.addr, d.s.end, 0, ROW_H, d.fill, shape_attributes(d.s), shape_title(d.s));
        ++sum.shapes;
    }
}

struct legend_entry {
    std::string fill, label;
    uint64_t chunks = 0, bytes = 0;
    bool chunks_counted = true;  // false for what is no chunk (the header, fenceposts)
};

// Each entry and each note takes exactly one LEGEND_STEP. The callers compute the page height from
// that same rule, so a change to the spacing here must be made there too.
double draw_legend(svg_writer &svg, double y, const std::vector<legend_entry> &entries,
                   const std::vector<std::string> &notes) {
    for (const legend_entry &e : entries) {
        svg.rect(LEFT, y, 12, 12, e.fill, {{"stroke", "#737373"}, {"stroke-width", "0.5"}});
        std::string counts;
        if (e.chunks_counted) counts = std::to_string(e.chunks) + (e.chunks == 1 ? " chunk, " : " chunks, ");
        svg.text(LEFT + 18, y + 10, e.label + ": " + counts + std::to_string(e.bytes) + " bytes");
        y += LEGEND_STEP;
    }
    for (const std::string &n : notes) {
        svg.text(LEFT, y + 10, n, {{"fill", "#525252"}});
        y += LEGEND_STEP;
    }
    return y;
}

// Call it after bound, which fills in the merge cell and the mixed flag. A cell of 0 means that no
// merging took place and leaves the second note out.
std::vector<std::string> row_notes(const rows &rw, const picture_summary &sum, uint64_t max_shapes) {
    std::vector<std::string> notes = {
        "One row is " + bytes_text(rw.span) + " of the region (" + bytes_text(rw.pixel_bytes()) +
            " a pixel); the strip under a row marks the heap's segments. Chunks narrower than a pixel are drawn one "
            "pixel wide."};
    if (sum.merge_cell != 0) {
        notes.push_back("More than " + std::to_string(max_shapes) + " shapes: neighbours of one kind and colour" +
                        (sum.mixed ? ", then of any kind (grey: mixed)," : "") + " within " +
                        bytes_text(sum.merge_cell) + " are merged into one shape.");
    }
    return notes;
}

}  // namespace

// Kinds whose bytes count as used. The header, fenceposts and space outside segments are neither
// used nor free, so they add to neither side of a mixed shape.
bool walked_kind(const std::string &kind) {
    return kind == "block" || kind == "heap state" || kind == "segment record" || kind == "tracker record" ||
           kind == "tracker area";
}

std::string draw_map(const std::string &title, const region_layout &r, std::vector<shape> shapes, colour_by by,
                     const std::vector<uint64_t> &sites, uint64_t max_shapes, picture_summary &sum) {
    const rows rw(r);
    sum.row_bytes = rw.span;
    std::vector<drawn> v;
    v.reserve(shapes.size());
    // The legend counts every chunk as it is, before any merging.
    std::map<std::string, legend_entry> legend;
    std::vector<std::string> order;
    // Adds a shape to the legend line named by `key`; colour and label are set by the first shape
    // with that key. The prefixes c, s and k keep size classes, call sites and fixed kinds apart
    // in the one map.
    auto count = [&](const std::string &key, const std::string &fill, const std::string &label, const shape &s) {
        auto [it, fresh] = legend.try_emplace(key);
        if (fresh) {
            it->second.fill = fill;
            it->second.label = label;
        }
        it->second.chunks += s.chunks;
        it->second.bytes += s.bytes;
        it->second.chunks_counted = s.chunks != 0;
    };
    for (shape &s : shapes) {
        // Must happen before the shape is copied into `v`, since merging sums these fields and a
        // mixed shape reports them.
        if (walked_kind(s.kind)) {
            s.used_bytes = s.bytes;
            s.used_chunks = s.chunks;
        } else if (s.kind == "free" || s.kind == "top") {
            s.free_bytes = s.bytes;
            s.free_chunks = s.chunks;
        }
        std::string fill;
        if (s.kind != "block") {
            const fixed_kind *f = fixed(s.kind);
            fill = f != nullptr ? f->fill : MIXED_FILL;
            count("k " + s.kind, fill, f != nullptr ? f->label : s.kind, s);
        } else if (by == colour_by::size) {
            const std::size_t c = size_class(s.bytes);
            fill = CLASS_FILL[c];
            count("c" + std::to_string(c), fill, "in-use block, " + class_label(c), s);
        } else {
            // The position in `sites` picks the colour, so the caller's order decides which ten
            // sites get their own; later or unlisted ones share the grey of other sites.
            const auto at = std::find(sites.begin(), sites.end(), s.callsite);
            // Tested ahead of the lookup result, so a block without a call site gets its own
            // colour even if 0 stands in `sites`.
            if (s.callsite == 0) {
                fill = UNTRACKED_FILL;
                count("s~", fill, "in-use block, no call site counted", s);
            } else if (at != sites.end() && at - sites.begin() < static_cast<long>(std::size(SITE_FILL))) {
                const auto i = static_cast<std::size_t>(at - sites.begin());
                fill = SITE_FILL[i];
                count("s" + std::to_string(i), fill, "in-use block, call site " + hex(s.callsite), s);
            } else {
                fill = OTHER_SITES_FILL;
                count("s|", fill, "in-use block, other call sites", s);
            }
        }
        v.push_back({s, fill});
    }
    // Runs once the legend is complete, so the legend totals do not depend on how far shapes are
    // merged.
    bound(v, r.base, rw.pixel_bytes(), rw.span, max_shapes, sum);

    // Legend order: block classes or sites, then the fixed kinds.
    for (std::size_t c = 0; c < CLASSES; ++c) order.push_back("c" + std::to_string(c));
    for (std::size_t i = 0; i < std::size(SITE_FILL); ++i) order.push_back("s" + std::to_string(i));
    order.push_back("s|");
    order.push_back("s~");
    for (const fixed_kind &f : FIXED) order.push_back(std::string("k ") + f.kind);
    std::vector<legend_entry> entries;
    // The map sorts by key text, which is not the order wanted, so the legend follows this list
    // and skips keys nothing was counted under. A fixed kind is listed through its row in FIXED,
    // so a new kind needs one there.
    for (const std::string &k : order) {
        if (legend.count(k)) entries.push_back(legend.at(k));
    }
    if (sum.mixed) entries.push_back({MIXED_FILL, "merged shape of several kinds", 0, 0, false});

    const std::vector<std::string> notes = row_notes(rw, sum, max_shapes);
    const double legend_y = rw.height() + 10;
    // With 32 rows the legend starts at 46 + 32 * 22 + 10 = 760; eight entries and one note then
    // add 9 * 16 = 144 and the margin 10, for a height of 914.
    const double height = legend_y + LEGEND_STEP * static_cast<double>(entries.size() + notes.size()) + 10;
    svg_writer svg(LEFT + WIDTH + 20, height);
    svg.text(LEFT, 18, title, {{"font-size", "14"}, {"font-weight", "bold"}});
    svg.text(LEFT, 34,
             "The region from " + hex(r.base) + " to " + hex(r.end) + " (" + bytes_text(r.end - r.base) + ", " +
                 std::to_string(r.segments.size()) + (r.segments.size() == 1 ? " segment" : " segments") +
                 "); blocks coloured by " + (by == colour_by::size ? "chunk size" : "call site"));
    // SVG paints later elements over earlier ones, so the white row frames must come before the
    // shapes or they would hide them.
    rw.labels(svg, r);
    draw_shapes(svg, rw, v, sum);
    rw.segments(svg, r);
    draw_legend(svg, legend_y, entries, notes);
    return svg.finish();
}

std::string draw_leaks(const std::string &title, const region_layout &r, std::vector<shape> leaks,
                       uint64_t max_shapes, picture_summary &sum) {
    const rows rw(r);
    sum.row_bytes = rw.span;
    std::vector<drawn> v;
    // Indexed by size class, so the entries come out from small to large with no sorting.
    std::vector<legend_entry> legend(CLASSES);
    uint64_t bytes = 0;
    for (shape &s : leaks) {
        // With one kind for every shape, merging can change the fill to grey but cannot make the
        // kind "mixed", so the used and free fields are not needed here.
        s.kind = "leak";
        const std::size_t c = size_class(s.bytes);
        legend[c].fill = LEAK_FILL[c];
        legend[c].label = "unreferenced block, " + class_label(c);
        legend[c].chunks += s.chunks;
        legend[c].bytes += s.bytes;
        bytes += s.bytes;
        v.push_back({s, LEAK_FILL[c]});
    }
    bound(v, r.base, rw.pixel_bytes(), rw.span, max_shapes, sum);
    std::vector<legend_entry> entries;
    for (const legend_entry &e : legend) {
        // Classes without a leak still have an empty fill and label, and are left out.
        if (e.chunks != 0) entries.push_back(e);
    }
    if (sum.mixed) entries.push_back({MIXED_FILL, "merged unreferenced blocks of several sizes", 0, 0, false});
    std::vector<std::string> notes = row_notes(rw, sum, max_shapes);
    if (leaks.empty()) notes.insert(notes.begin(), "No unreferenced block.");
    const double legend_y = rw.height() + 10;
    const double height = legend_y + LEGEND_STEP * static_cast<double>(entries.size() + notes.size()) + 10;
    svg_writer svg(LEFT + WIDTH + 20, height);
    svg.text(LEFT, 18, title, {{"font-size", "14"}, {"font-weight", "bold"}});
    // `leaks` is untouched by merging, so this is the number of shapes passed in, even when fewer
    // are drawn.
    svg.text(LEFT, 34,
             std::to_string(leaks.size()) + " blocks to which no word of the heap points, " + std::to_string(bytes) +
                 " bytes, in the region from " + hex(r.base) + " to " + hex(r.end) + "; coloured by chunk size");
    rw.labels(svg, r);
    draw_shapes(svg, rw, v, sum);
    rw.segments(svg, r);
    draw_legend(svg, legend_y, entries, notes);
    return svg.finish();
}

std::string draw_sites(const std::string &title, const std::vector<site_bar> &entries, std::size_t top,
                       picture_summary &sum) {
    constexpr double LABEL_W = 230, BAR_W = 640, BAR_H = 16, STEP = 22;
    // Takes the entries from the front, so they must arrive sorted with the most bytes first for
    // the subtitle to hold.
    const std::size_t shown = std::min(top, entries.size());
    site_bar rest{0, 0, 0, 0};
    for (std::size_t i = shown; i < entries.size(); ++i) {
        rest.allocs += entries[i].allocs;
        rest.bytes += entries[i].bytes;
    }
    const std::size_t rest_sites = entries.size() - shown;
    // The bar for the remaining sites joins the maximum, since together they may hold more than
    // any single one; otherwise that bar could run past BAR_W.
    uint64_t most = rest.bytes;
    for (std::size_t i = 0; i < shown; ++i) most = std::max(most, entries[i].bytes);
    const std::size_t bars = shown + (rest_sites != 0 ? 1 : 0);
    // Keeps room for one line even with no bars, which the message for an empty list uses.
    const double height = 56 + STEP * static_cast<double>(std::max<std::size_t>(bars, 1)) + 20;
    svg_writer svg(LABEL_W + BAR_W + 260, height);
    svg.text(10, 18, title, {{"font-size", "14"}, {"font-weight", "bold"}});
    uint64_t total = rest.bytes;
    for (std::size_t i = 0; i < shown; ++i) total += entries[i].bytes;
    svg.text(10, 34,
             std::to_string(entries.size()) + " call sites hold " + std::to_string(total) +
                 " bytes; the bars are their live bytes" +
                 (rest_sites != 0 ? ", the " + std::to_string(shown) + " holding the most one bar each" : ""));
    auto bar = [&](std::size_t row, const std::string &label, const std::string &fill, uint64_t allocs,
                   uint64_t bytes, const svg_attributes &attrs) {
        const double y = 48 + STEP * static_cast<double>(row);
        svg.text(LABEL_W - 8, y + 12, label, {{"text-anchor", "end"}, {"font-family", "monospace"}});
        // The largest bar fills BAR_W: with a maximum of 1000 bytes, 250 bytes give 160 units. The
        // test for 0 avoids a division by zero when nothing holds any bytes, and 1 is the least
        // width, so small sites stay visible.
        const double w = most == 0 ? 1 : std::max(1.0, static_cast<double>(bytes) * BAR_W / static_cast<double>(most));
        svg.rect(LABEL_W, y, w, BAR_H, fill, attrs,
                 label + ": " + std::to_string(bytes) + " bytes in " + std::to_string(allocs) + " blocks");
        svg.text(LABEL_W + w + 6, y + 12,
                 bytes_text(bytes) + " in " + std::to_string(allocs) + (allocs == 1 ? " block" : " blocks"));
        ++sum.shapes;
        ++sum.rectangles;
    };
    for (std::size_t i = 0; i < shown; ++i) {
        const site_bar &e = entries[i];
        // Colours repeat after the tenth bar, so the label and not the colour identifies a site.
        bar(i, hex(e.callsite) + " [" + std::to_string(e.index) + "]", SITE_FILL[i % std::size(SITE_FILL)], e.allocs,
            e.bytes,
            {{"data-kind", "site"},
             {"data-site", hex(e.callsite)},
             {"data-index", std::to_string(e.index)},
             {"data-allocs", std::to_string(e.allocs)},
             {"data-size", std::to_string(e.bytes)}});
    }
    if (rest_sites != 0) {
        bar(shown, std::to_string(rest_sites) + " other call sites", OTHER_SITES_FILL, rest.allocs, rest.bytes,
            {{"data-kind", "other sites"},
             {"data-sites", std::to_string(rest_sites)},
             {"data-allocs", std::to_string(rest.allocs)},
             {"data-size", std::to_string(rest.bytes)}});
    }
    if (entries.empty()) svg.text(LABEL_W, 60, "No call site holds a block.");
    return svg.finish();
}

// Returns "" if the target may be written. lstat looks at a link itself and not at what it points
// to, which matches write_picture, where the link is what gets replaced.
std::string output_refusal(const std::string &target, const struct stat &database, bool force) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
        if (errno == ENOENT) return "";
        return "cannot look at " + target + ": " + std::strerror(errno);
    }
    // Device and inode together identify a file, so another path or a hard link to the database is
    // recognised too. This and the directory test come before `force`, which therefore cannot
    // override them.
    if (st.st_dev == database.st_dev && st.st_ino == database.st_ino) {
        return "the output " + target + " is the database itself";
    }
    if (S_ISDIR(st.st_mode)) return "the output " + target + " is a directory";
    if (!force) return "the output " + target + " exists already (--force replaces it)";
    return "";
}

// Returns "" or the reason for failure. The old file is removed before the new one is opened, so a
// later failure leaves neither at `target`.
std::string write_picture(const std::string &target, const std::string &text) {
    // Replaced, not written through: a link there is not followed.
    if (struct stat st {}; ::lstat(target.c_str(), &st) == 0 && ::unlink(target.c_str()) != 0) {
        return "cannot replace " + target + ": " + std::strerror(errno);
    }
    // O_EXCL makes the open fail if something has appeared at the path since the unlink, so
    // whatever is there is not overwritten.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return "cannot write " + target + ": " + std::strerror(errno);
    std::size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text, so each round continues from `done`; an
        // interrupted call is simply repeated.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The reason is copied first because close and unlink may change errno. A result of 0
            // sets no errno and is treated as a failure, or the loop might not end.
            const std::string why = n < 0 ? std::strerror(errno) : "nothing written";
            ::close(fd);
            ::unlink(target.c_str());
            return "cannot write " + target + ": " + why;
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result decides too, and an
    // incomplete picture is removed.
    if (::close(fd) != 0) {
        const std::string why = std::strerror(errno);
        ::unlink(target.c_str());
        return "cannot write " + target + ": " + why;
    }
    return "";
}

}  // namespace mavrek::tool
