// Trace facility: module registry, catalogue rendering, raw records, sinks.
#include "platform/trace.h"

#include <execinfo.h>

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>


extern "C" {
// Stays 0 until register_mavrek_module runs; the ids given out start at 1.
MAVREK_API uint16_t g_mavrek_trace_module_id = 0;
}

namespace mavrek::platform {
namespace {

// Registered module names; the id is the position + 1.
constexpr int max_modules = 16;
const char *modules[max_modules];
int module_count = 0;

// The word the library hands to the facility when it registers itself.
uint32_t mavrek_registration_word = 0;

mavrek_trace_sink_fn sink_fn = nullptr;
void *sink_arg = nullptr;
record_observer observer_fn = nullptr;
void *observer_arg = nullptr;

// Read once, without a guard that a forked child could find held by a
// thread of its parent that does not exist in it: two threads that read it
// at once store the same value.
std::atomic<int> threshold_read{INT_MIN};
// INT_MIN marks "not read yet"; after the first read, changes to the variable have no effect. "6"
// and "6x" both give 6, while an unset, empty or non-numeric value leaves 4.
int default_threshold() {
    int t = threshold_read.load(std::memory_order_relaxed);
    if (t != INT_MIN) return t;
    t = 4;
    if (const char *v = std::getenv("MAVREK_TRACE_LEVEL"); v != nullptr && *v != '\0') {
        char *endp = nullptr;
        const long n = std::strtol(v, &endp, 10);
        if (endp != v) t = static_cast<int>(n);
    }
    threshold_read.store(t, std::memory_order_relaxed);
    return t;
}

// The calling thread's last error (a message at level 3 or lower), for
// mavrek_last_error.
constexpr std::size_t last_error_room = 1024;
thread_local char last_error[last_error_room];

// Whether a message at `lvl` reaches anyone: an error is always kept as
// the last one, a sink takes every level, standard error only those up to
// the threshold.  A message nobody would read is not rendered.
bool heard(int lvl) { return lvl <= error || sink_fn != nullptr || lvl <= default_threshold(); }

// The error text is stored before the sink runs, so a sink that calls mavrek_last_error already
// sees this message. The sink gets the text with its trailing newlines; the stored copy and the
// standard error line lose them.
void deliver(int u, int index, int lvl, const char *text) {
    if (lvl <= error) {
        std::size_t n = std::strlen(text);
        while (n > 0 && text[n - 1] == '\n') --n;
        // Keeps a byte for the terminator: a text of 2000 bytes is cut to its first 1023.
        if (n >= last_error_room) n = last_error_room - 1;
        std::memcpy(last_error, text, n);
        last_error[n] = '\0';
    }
    if (sink_fn != nullptr) {
        sink_fn(sink_arg, u, index, lvl, text);
        return;
    }
    if (lvl > default_threshold()) return;
    std::size_t n = std::strlen(text);
    while (n > 0 && text[n - 1] == '\n') --n;  // one line per message
    std::fprintf(stderr, "[%d] mavrek: %.*s\n", lvl, static_cast<int>(n), text);
}

// Where the values for a text's placeholders come from.
struct arg_source {
    virtual ~arg_source() = default;
    virtual const char *str(std::size_t &len) = 0;  // len = bytes to print
    virtual uint32_t u32() = 0;
    virtual uint64_t u64() = 0;
};

// Works through a pointer to the caller's va_list, so each read moves the list on for the next
// one. The types read must be those widen passes: a string pointer, uint32_t or uint64_t.
struct va_source final : arg_source {
    va_list *ap;
    explicit va_source(va_list *a) : ap(a) {}
    const char *str(std::size_t &len) override {
        const char *s = va_arg(*ap, const char *);
        if (s == nullptr) s = "(null)";
        len = std::strlen(s);
        return s;
    }
    uint32_t u32() override { return va_arg(*ap, uint32_t); }
    uint64_t u64() override { return va_arg(*ap, uint64_t); }
};

// Reads the bytes pack laid down, front to back and never past `end`. A number that does not fit
// leaves the position where it was and comes out as 0.
struct record_source final : arg_source {
    const unsigned char *p, *end;
    record_source(const unsigned char *b, std::size_t n) : p(b), end(b + n) {}
    bool take(void *out, std::size_t n) {
        if (static_cast<std::size_t>(end - p) < n) return false;
        std::memcpy(out, p, n);
        p += n;
        return true;
    }
    // A string is a 4-byte length and then its bytes, so "abc" takes 7. When the length exceeds
    // what is left, the 9 characters of "(missing)" stand in.
    const char *str(std::size_t &len) override {
        uint32_t n = 0;
        if (!take(&n, 4) || static_cast<std::size_t>(end - p) < n) {
            len = 9;
            return "(missing)";
        }
        const char *s = reinterpret_cast<const char *>(p);
        p += n;
        len = n;
        return s;
    }
    uint32_t u32() override {
        uint32_t v = 0;
        take(&v, 4);
        return v;
    }
    uint64_t u64() override {
        uint64_t v = 0;
        take(&v, 8);
        return v;
    }
};

using detail::conversion;
using detail::parse_conversion;

// Copies plain characters and gives each conversion on its own to snprintf, taking arguments from
// `src` in text order. For "%04x" and 255 the kind is 'i', u32() is read and "00ff" is appended;
// "%lx" would be 'w' and read 64 bits, so the text must match the widths the caller passed.
std::string render(const char *text, arg_source &src) {
    std::string out;
    char spec[32];
    char buf[128];
    for (const char *f = text; *f != '\0';) {
        if (*f != '%') {
            out.push_back(*f++);
            continue;
        }
        conversion c = parse_conversion(f);
        if (c.kind == '%') {
            // "%%" becomes one percent sign. A conversion cut off by the end of the text, such as
            // a final "%5", also has kind '%': it takes no argument and is copied unchanged.
            out.append(c.length == 2 && f[1] == '%' ? "%" : std::string(f, c.length));
            f += c.length;
            continue;
        }
        std::size_t n = c.length < sizeof spec - 1 ? c.length : sizeof spec - 1;
        std::memcpy(spec, f, n);
        spec[n] = '\0';
        f += c.length;
        if (c.kind == 's') {
            // A record's strings carry no terminator: render a copy.
            std::size_t len = 0;
            const char *str = src.str(len);
            const std::string copy(str, len);
            // This call only measures: "%-8s" with "abc" gives 8, and `piece` gets that size. The
            // next call writes the text, its terminator landing on the string's own.
            const int w = std::snprintf(nullptr, 0, spec, copy.c_str());
            std::string piece(static_cast<std::size_t>(w > 0 ? w : 0), '\0');
            std::snprintf(piece.data(), piece.size() + 1, spec, copy.c_str());
            out.append(piece);
        } else if (c.kind == 'i') {
            std::snprintf(buf, sizeof buf, spec, src.u32());
            out.append(buf);
        } else if (c.kind == 'p') {
            std::snprintf(buf, sizeof buf, spec, reinterpret_cast<void *>(src.u64()));
            out.append(buf);
        } else {
            std::snprintf(buf, sizeof buf, spec, src.u64());
            out.append(buf);
        }
    }
    return out;
}

const message_def *catalogue_of(unit u, std::size_t &size) {
    switch (u) {
    case unit::main:
        size = main_catalogue_size;
        return main_catalogue;
    case unit::tracker:
        size = tracker_catalogue_size;
        return tracker_catalogue;
    case unit::undo:
        size = undo_catalogue_size;
        return undo_catalogue;
    }
    size = 0;
    return nullptr;
}

const char *text_or_placeholder(unit u, int index) {
    const char *t = message_text(u, index);
    return t != nullptr ? t : "(unknown message)";
}

// Raw records carry their catalogue entry in front of the caller's bytes.
struct record_prefix {
    unit u;
    int index;
    std::size_t length;
    // The caller is given this address, not the one malloc returned; trace_record_commit subtracts
    // the member's offset to find the prefix again.
    alignas(16) unsigned char bytes[];
};

}  // namespace

const char *message_text(unit u, int index) {
    std::size_t size = 0;
    const message_def *cat = catalogue_of(u, size);
    if (cat == nullptr || index < 0 || static_cast<std::size_t>(index) >= size) return nullptr;
    return cat[index].text;
}

// Does not read s[max], so `s` needs no terminator within its first `max` bytes; the result is
// then `max`.
std::size_t bounded_strlen(const char *s, std::size_t max) {
    std::size_t n = 0;
    while (n < max && s[n] != '\0') ++n;
    return n;
}

// The first name gets id 1, the sixteenth 16. A 17th distinct name fails with -1 and leaves both
// outputs untouched, while a known name still gets its id when the table is full. The table keeps
// the pointer itself, so `name` must stay valid, as a literal does.
int trace_module_register(const char *name, uint16_t *id_out, uint32_t *word) {
    int id = 0;
    for (int i = 0; i < module_count; ++i) {
        if (std::strcmp(modules[i], name) == 0) id = i + 1;
    }
    if (id == 0) {
        if (module_count == max_modules) return -1;
        modules[module_count++] = name;
        id = module_count;
    }
    if (word != nullptr) *word = 1;
    if (id_out != nullptr) *id_out = static_cast<uint16_t>(id);
    return 0;
}

int register_mavrek_module() {
    return trace_module_register("mavrek", &g_mavrek_trace_module_id, &mavrek_registration_word);
}

// The level is checked before any argument is read: 4 << 24 arrives as 0x04000000 and the shift
// gives 4 back. The arguments must follow the text's conversions in order and width, as nothing
// here can check them.
void trace_emit(unit u, int index, uint16_t, uint32_t lw, ...) {
    if (!heard(static_cast<int>(lw >> 24))) return;
    va_list ap;
    va_start(ap, lw);
    va_source src(&ap);
    std::string text = render(text_or_placeholder(u, index), src);
    va_end(ap);
    deliver(static_cast<int>(u), index, static_cast<int>(lw >> 24), text.c_str());
}

// An observer is reason enough to reserve, whatever the level. A non-null result must go to
// trace_record_commit, which frees the block.
void *trace_record_reserve(unit u, int index, uint16_t, uint32_t lw, std::size_t length) {
    // Null: the caller writes nothing.
    if (observer_fn == nullptr && !heard(static_cast<int>(lw >> 24))) return nullptr;
    auto *r = static_cast<record_prefix *>(std::malloc(sizeof(record_prefix) + length));
    if (r == nullptr) return nullptr;
    r->u = u;
    r->index = index;
    r->length = length;
    return r->bytes;
}

// `record` must be the pointer trace_record_reserve returned. The observer sees the raw bytes
// first, even at a level nobody hears; only a heard record is rendered. Both paths free the block,
// so the caller must not touch it afterwards.
void trace_record_commit(void *record, std::size_t length, uint16_t, uint32_t lw) {
    auto *r = reinterpret_cast<record_prefix *>(static_cast<unsigned char *>(record) -
                                                offsetof(record_prefix, bytes));
    if (observer_fn != nullptr) observer_fn(observer_arg, r->u, r->index, r->bytes, length);
    if (!heard(static_cast<int>(lw >> 24))) {
        std::free(r);
        return;
    }
    record_source src(r->bytes, length);
    std::string text = render(text_or_placeholder(r->u, r->index), src);
    deliver(static_cast<int>(r->u), r->index, static_cast<int>(lw >> 24), text.c_str());
    std::free(r);
}

// Sends one line per frame, at most 64, with -1 as unit and index since no catalogue entry belongs
// to them. backtrace_symbols returns its strings in a single block, so one free releases them;
// when it returns null, the frames are still listed, as "?".
void trace_backtrace(uint16_t, uint32_t lw) {
    void *frames[64];
    int n = backtrace(frames, 64);
    char **names = backtrace_symbols(frames, n);
    for (int i = 0; i < n; ++i) {
        char line[512];
        std::snprintf(line, sizeof line, "  #%d %s", i, names != nullptr ? names[i] : "?");
        deliver(-1, -1, static_cast<int>(lw >> 24), line);
    }
    std::free(names);
}

void set_record_observer(record_observer fn, void *arg) {
    observer_fn = fn;
    observer_arg = arg;
}

namespace detail {

// Rebuilds the shape from the text and compares: "%s: %d" expects "si". 'p' counts as 'w' because
// shape_of gives 'w' for every pointer other than `const char *`. An index without a text aborts
// too.
void check_shape(unit u, int index, const char *shape) {
    const char *t = message_text(u, index);
    if (t == nullptr) std::abort();
    std::string expected;
    for (const char *f = t; *f != '\0';) {
        if (*f != '%') {
            ++f;
            continue;
        }
        conversion c = parse_conversion(f);
        if (c.kind != '%') expected.push_back(c.kind == 'p' ? 'w' : c.kind);
        f += c.length;
    }
    if (expected != shape) std::abort();  // a call site passes the wrong arguments
}

}  // namespace detail
}  // namespace mavrek::platform

// Points into the calling thread's own buffer, empty until its first error. A later error on that
// thread overwrites the text, so a caller that wants to keep it must copy it.
extern "C" MAVREK_API const char *mavrek_last_error(void) { return mavrek::platform::last_error; }

extern "C" MAVREK_API void mavrek_clear_last_error(void) { mavrek::platform::last_error[0] = '\0'; }

// A null `sink` brings back the lines on standard error.
extern "C" MAVREK_API void mavrek_trace_set_sink(mavrek_trace_sink_fn sink, void *arg) {
    mavrek::platform::sink_fn = sink;
    mavrek::platform::sink_arg = arg;
}
