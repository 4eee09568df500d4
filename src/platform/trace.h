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
// Messages reach a sink: by default lines on standard error for levels at
// or below MAVREK_TRACE_LEVEL (default 4); mavrek_trace_set_sink replaces it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "mavrek.h"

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

}  // namespace detail

// Emits message `index` of unit `u` at `lvl` with `args`, directly when the
// facility has a call for that shape of arguments, else as a raw record.
template <class... A>
void trace(unit u, int index, int lvl, A... args) {
    static constexpr char shape[] = {detail::shape_of<A>()..., '\0'};
#ifdef MAVREK_EXPENSIVE_CHECKS
    detail::check_shape(u, index, shape);
#endif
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

}  // namespace mavrek::platform
