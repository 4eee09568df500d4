// Trace facility.
//
// Contract as the library relies on it:
// - trace_module_register(name, id_out, word) stores the module's 16-bit id
//   in *id_out and returns 0; registering the same name again yields the
//   same id.  `word` is the caller's 32-bit word, used by the facility only.
// - trace_emit(unit, index, module_id, level_word, args...) emits one
//   message of a catalogue.  The level travels in the top byte of
//   level_word (level << 24).  The arguments follow the text's
//   placeholders: %s a NUL-terminated string, %d/%u/%x/%c a 32-bit value,
//   every other conversion a 64-bit value.
// - trace_record_reserve(unit, index, module_id, level_word, length) yields
//   `length` writable bytes or null (then the caller writes nothing);
//   trace_record_commit(record, length, module_id, level_word) emits it.
//   A record holds the arguments in order without gaps, little-endian:
//   4 bytes for a 32-bit value, 8 for a 64-bit one, and for a string a
//   32-bit length followed by the bytes, no terminator.
// - trace_backtrace(module_id, level_word) emits the calling thread's stack.
//
// - mavrek::log(id, args...) emits the message `id` of a catalogue (an
//   enumerator of msg::main, msg::tracker or msg::undo, platform/
//   catalogue.h) at the level its catalogue gives; mavrek::fatal(id,
//   args...) emits a level-0 message and ends the process through
//   sys::abort_process.  The arguments are checked against the message's
//   text when the call is compiled: one argument per conversion, in order,
//   a `const char *` for %s, a pointer for %p, an integer of at most 32
//   bits for a conversion without a length modifier (%d %u %x %c) and a
//   64-bit integer for one with l, ll, z, j or t.  A level-0 message is
//   sent only by fatal(), every other only by log().
//
// Messages reach a sink: by default lines on standard error for levels at
// or below MAVREK_TRACE_LEVEL (default 4); mavrek_trace_set_sink replaces it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "mavrek.h"
#include "platform/catalogue.h"
#include "platform/sys.h"

namespace mavrek::platform {

enum class unit : int { main = MAVREK_UNIT_MAIN, tracker = MAVREK_UNIT_TRACKER, undo = MAVREK_UNIT_UNDO };

enum level : int {
    fatal = 0,
    error = 3,
    warning = 4,
    notice = 5,
    info = 6,
    debug = 7,
    verbose = 8,
};

constexpr uint32_t level_word(int lvl) { return static_cast<uint32_t>(lvl) << 24; }

int trace_module_register(const char *name, uint16_t *id_out, uint32_t *word);
void trace_emit(unit u, int index, uint16_t module_id, uint32_t level_word, ...);
void *trace_record_reserve(unit u, int index, uint16_t module_id, uint32_t level_word,
                           std::size_t length);
void trace_record_commit(void *record, std::size_t length, uint16_t module_id,
                         uint32_t level_word);
void trace_backtrace(uint16_t module_id, uint32_t level_word);

// Longest string a raw record carries.
constexpr std::size_t max_record_string = 4096;
std::size_t bounded_strlen(const char *s, std::size_t max);

// The text of a catalogue entry, or null.
const char *message_text(unit u, int index);

// Observer of raw records as they are committed (tests read their bytes).
using record_observer = void (*)(void *arg, unit u, int index, const void *bytes,
                                 std::size_t length);
void set_record_observer(record_observer fn, void *arg);

// Registers the module "mavrek" (the library's own registration word).
int register_mavrek_module();

namespace detail {

template <class T>
constexpr char shape_of() {
    using U = std::remove_cv_t<T>;
    // Only `const char *` is text: a `char *` is an address inside a region.
    if constexpr (std::is_same_v<U, const char *>) {
        return 's';
    } else if constexpr (std::is_pointer_v<U>) {
        return 'w';
    } else {
        static_assert(std::is_integral_v<U> || std::is_enum_v<U>, "unsupported argument");
        return sizeof(U) <= 4 ? 'i' : 'w';
    }
}

constexpr bool direct_shape(const char *s) {
    // Shapes the facility emits without a raw record.
    const char *shapes[] = {"", "s", "i", "w", "ss", "si", "sw", "ii", "wi", "ww", "sis", "www"};
    for (const char *d : shapes) {
        std::size_t k = 0;
        while (d[k] != '\0' && s[k] == d[k]) ++k;
        if (d[k] == '\0' && s[k] == '\0') return true;
    }
    return false;
}

template <class T>
auto widen(T v) {
    constexpr char c = shape_of<T>();
    if constexpr (c == 's') {
        return static_cast<const char *>(v);
    } else if constexpr (c == 'i') {
        return static_cast<uint32_t>(v);
    } else if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<uint64_t>(v);
    } else {
        return static_cast<uint64_t>(v);
    }
}

inline std::size_t packed_size(const char *s) {
    return 4 + bounded_strlen(s ? s : "(null)", max_record_string);
}
inline std::size_t packed_size(uint32_t) { return 4; }
inline std::size_t packed_size(uint64_t) { return 8; }

inline unsigned char *pack(unsigned char *p, const char *s) {
    if (s == nullptr) s = "(null)";
    uint32_t n = static_cast<uint32_t>(bounded_strlen(s, max_record_string));
    std::memcpy(p, &n, 4);
    std::memcpy(p + 4, s, n);
    return p + 4 + n;
}
inline unsigned char *pack(unsigned char *p, uint32_t v) {
    std::memcpy(p, &v, 4);
    return p + 4;
}
inline unsigned char *pack(unsigned char *p, uint64_t v) {
    std::memcpy(p, &v, 8);
    return p + 8;
}

// In checking builds: the arguments' shape must match the text's placeholders.
void check_shape(unit u, int index, const char *shape);

// One conversion of a text: its characters and what it consumes.
struct conversion {
    std::size_t length;  // characters from the '%'
    char kind;           // 's' text, 'p' address, 'i' 32-bit, 'w' 64-bit, '%' literal
};

constexpr bool one_of(char c, const char *set) {
    for (; *set != '\0'; ++set) {
        if (c == *set) return true;
    }
    return false;
}

// The conversion at f[0] == '%', as the renderer reads it.
constexpr conversion parse_conversion(const char *f) {
    std::size_t k = 1;
    if (f[k] == '%') return {2, '%'};
    while (f[k] != '\0' && one_of(f[k], "-+ #0")) ++k;
    while (f[k] >= '0' && f[k] <= '9') ++k;
    if (f[k] == '.') {
        ++k;
        while (f[k] >= '0' && f[k] <= '9') ++k;
    }
    bool wide = false;
    while (f[k] != '\0' && one_of(f[k], "hlzjtL")) {
        if (f[k] != 'h') wide = true;
        ++k;
    }
    const char c = f[k];
    if (c == '\0') return {k, '%'};  // a dangling '%' prints as it stands
    ++k;
    if (c == 's') return {k, 's'};
    if (c == 'p') return {k, 'p'};
    return {k, wide ? 'w' : 'i'};
}

// What an argument of type T gives a conversion: as shape_of, with an
// address told apart from a 64-bit integer.
template <class T>
constexpr char kind_of() {
    using U = std::remove_cv_t<T>;
    if constexpr (!std::is_same_v<U, const char *> && std::is_pointer_v<U>) {
        return 'p';
    } else {
        return shape_of<T>();
    }
}

// Whether `text`'s conversions take exactly `kinds`, in order.
constexpr bool text_takes(const char *text, const char *kinds) {
    std::size_t n = 0;
    for (const char *f = text; *f != '\0';) {
        if (*f != '%') {
            ++f;
            continue;
        }
        const conversion c = parse_conversion(f);
        f += c.length;
        if (c.kind == '%') continue;
        if (kinds[n] != c.kind) return false;
        ++n;
    }
    return kinds[n] == '\0';
}

template <class E>
struct catalogue_of_id;
template <>
struct catalogue_of_id<msg::main> {
    static constexpr unit u = unit::main;
    static constexpr const message_def *table = main_catalogue;
    static constexpr std::size_t size = main_catalogue_size;
};
template <>
struct catalogue_of_id<msg::tracker> {
    static constexpr unit u = unit::tracker;
    static constexpr const message_def *table = tracker_catalogue;
    static constexpr std::size_t size = tracker_catalogue_size;
};
template <>
struct catalogue_of_id<msg::undo> {
    static constexpr unit u = unit::undo;
    static constexpr const message_def *table = undo_catalogue;
    static constexpr std::size_t size = undo_catalogue_size;
};

// Called only where a call does not fit its message; being no constexpr
// function, it turns the mistake into a compile error naming it.
void arguments_do_not_match_the_message_text();
void message_ends_the_process_use_fatal();
void message_does_not_end_the_process_use_log();
void message_is_never_emitted();

// A message identifier checked, when the call is compiled, against the
// arguments A of the call: what log() and fatal() take.
template <bool Fatal, class E, class... A>
struct checked_message {
    E id;
    template <class T>
        requires std::is_same_v<T, E>
    consteval checked_message(T i) : id(i) {
        using cat = catalogue_of_id<E>;
        const auto n = static_cast<std::size_t>(i);
        if (n >= cat::size) message_is_never_emitted();
        const message_def &m = cat::table[n];
        if (m.level < 0) message_is_never_emitted();
        if (Fatal && m.level != fatal) message_does_not_end_the_process_use_log();
        if (!Fatal && m.level == fatal) message_ends_the_process_use_fatal();
        constexpr char kinds[] = {kind_of<A>()..., '\0'};
        if (!text_takes(m.text, kinds)) arguments_do_not_match_the_message_text();
    }
    static constexpr unit unit_of() { return catalogue_of_id<E>::u; }
    constexpr int index() const { return static_cast<int>(id); }
    constexpr int level() const { return catalogue_of_id<E>::table[index()].level; }
};

}  // namespace detail

// What a helper that passes a message on to log() or fatal() takes: the
// identifier of a message whose arguments are A.
template <class E, class... A>
using message = detail::checked_message<false, E, A...>;
template <class E, class... A>
using fatal_message = detail::checked_message<true, E, A...>;

namespace detail {

// Emits message `index` of unit `u` at `lvl` with `args`, directly when the
// facility has a call for that shape of arguments, else as a raw record.
template <class... A>
void emit(unit u, int index, int lvl, A... args) {
    static constexpr char shape[] = {detail::shape_of<A>()..., '\0'};
    const uint16_t id = g_mavrek_trace_module_id;
    const uint32_t lw = level_word(lvl);
    if constexpr (detail::direct_shape(shape)) {
        trace_emit(u, index, id, lw, detail::widen(args)...);
    } else {
        const std::size_t length = (std::size_t{0} + ... + detail::packed_size(detail::widen(args)));
        auto *rec = static_cast<unsigned char *>(trace_record_reserve(u, index, id, lw, length));
        if (rec == nullptr) return;
        unsigned char *p = rec;
        ((p = detail::pack(p, detail::widen(args))), ...);
        trace_record_commit(rec, length, id, lw);
    }
}

}  // namespace detail

// Emits message number `index` of unit `u` at `lvl`: for callers that name
// messages by number (tests).  The library itself calls mavrek::log() and mavrek::fatal().
template <class... A>
void trace(unit u, int index, int lvl, A... args) {
#ifdef MAVREK_EXPENSIVE_CHECKS
    static constexpr char shape[] = {detail::shape_of<A>()..., '\0'};
    detail::check_shape(u, index, shape);
#endif
    detail::emit(u, index, lvl, args...);
}

}  // namespace mavrek::platform

namespace mavrek {

// The one way the library sends a message (see the top of this file).
template <class... A>
void log(platform::message<msg::main, std::type_identity_t<A>...> m, A... args) {
    platform::detail::emit(m.unit_of(), m.index(), m.level(), args...);
}
template <class... A>
void log(platform::message<msg::tracker, std::type_identity_t<A>...> m, A... args) {
    platform::detail::emit(m.unit_of(), m.index(), m.level(), args...);
}
template <class... A>
void log(platform::message<msg::undo, std::type_identity_t<A>...> m, A... args) {
    platform::detail::emit(m.unit_of(), m.index(), m.level(), args...);
}

// The one way the library ends the process with a message.
template <class... A>
[[noreturn, gnu::cold]] void fatal(platform::fatal_message<msg::main, std::type_identity_t<A>...> m, A... args) {
    platform::detail::emit(m.unit_of(), m.index(), platform::fatal, args...);
    platform::sys::abort_process();
}
template <class... A>
[[noreturn, gnu::cold]] void fatal(platform::fatal_message<msg::undo, std::type_identity_t<A>...> m, A... args) {
    platform::detail::emit(m.unit_of(), m.index(), platform::fatal, args...);
    platform::sys::abort_process();
}

}  // namespace mavrek
