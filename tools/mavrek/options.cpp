/*
 * Turns the text of number options into values. The parse functions read one string, return "" on
 * success or the reason for refusal, and store a value only on success. The validator factories
 * wrap them in lambdas for CLI11, which takes an empty string as acceptance, and add range checks
 * before the caller's variable is set. Those lambdas hold that variable by reference, so it must
 * outlive the validator.
 */
#include "options.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "inspect.h"

namespace mavrek::tool {
namespace {

std::string in_quotes(const std::string &text) { return "'" + text + "'"; }

// Skips leading space, so " -5" is reported as negative and not as a malformed number. The cast
// keeps isspace defined for bytes above 127.
bool negative(const std::string &text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    return i < text.size() && text[i] == '-';
}

// "0x" with nothing after it does not count as a prefix; it goes down the decimal path and is
// refused at the x.
bool is_hex_prefix(const std::string &text) { return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'); }

// Digits only, in `base`, the whole of `digits`; "" or why not.
std::string whole_number(const std::string &digits, int base, uint64_t &out, const std::string &text,
                         const char *what) {
    if (digits.empty()) return in_quotes(text) + " is not " + what;
    // strtoull would itself accept leading space, a sign or a second 0x, and would stop quietly at
    // trailing junk, so every character is checked first.
    for (char c : digits) {
        if (base == 16 ? !std::isxdigit(static_cast<unsigned char>(c)) : !std::isdigit(static_cast<unsigned char>(c))) {
            return in_quotes(text) + " is not " + what;
        }
    }
    // strtoull sets errno only on failure, so it is cleared first. The returned maximum alone
    // would not tell overflow from a valid 18446744073709551615.
    errno = 0;
    const unsigned long long v = std::strtoull(digits.c_str(), nullptr, base);
    if (errno == ERANGE) return text + " is too large";
    out = v;
    return {};
}

}  // namespace

std::string parse_count(const std::string &text, uint64_t &out) {
    if (negative(text)) return text + " is negative";
    if (is_hex_prefix(text)) return whole_number(text.substr(2), 16, out, text, "a whole number");
    return whole_number(text, 10, out, text, "a whole number");
}

std::string parse_size(const std::string &text, uint64_t &out) {
    constexpr const char *what = "a size (a number, optionally with K, M, G or T)";
    if (negative(text)) return text + " is negative";
    if (is_hex_prefix(text)) return whole_number(text.substr(2), 16, out, text, what);
    std::size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    std::string unit = text.substr(digits);
    for (char &c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    unsigned shift = 0;
    if (!unit.empty() && unit != "B") {
        const std::string prefixes = "KMGT";
        // The position in the prefix string gives the shift: "4KiB" becomes unit "KIB", position
        // 0, shift 10, hence 4096; M is at position 1 and shifts by 20.
        const std::size_t p = prefixes.find(unit[0]);
        const std::string rest = unit.substr(1);
        if (p == std::string::npos || !(rest.empty() || rest == "B" || rest == "IB")) return in_quotes(text) + " is not " + what;
        shift = 10 * static_cast<unsigned>(p + 1);
    }
    uint64_t n = 0;
    // A unit with no digits before it, such as "K", is refused here because the digit string is
    // empty.
    if (std::string why = whole_number(text.substr(0, digits), 10, n, text, what); !why.empty()) return why;
    // Checked before shifting, which would drop high bits silently. With T the limit is UINT64_MAX
    // >> 40 = 16777215, so 16777216T is refused.
    if (shift != 0 && n > (UINT64_MAX >> shift)) return text + " is too large";
    out = n << shift;
    return {};
}

std::string parse_seconds(const std::string &text, double &out) {
    if (negative(text)) return text + " is negative";
    // Digits with at most one point: no exponent, no "inf" or "nan".
    bool digit = false, point = false;
    for (char c : text) {
        if (std::isdigit(static_cast<unsigned char>(c))) {
            digit = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            // Clearing the flag sends a bad character and a text without digits to the same
            // refusal: "1e5", "1.2.3" and "." fail, while "5." and ".5" pass.
            digit = false;
            break;
        }
    }
    if (!digit) return in_quotes(text) + " is not a number of seconds";
    out = std::strtod(text.c_str(), nullptr);
    return {};
}

std::string size_text(uint64_t bytes) {
    const char *units[] = {"", "K", "M", "G", "T"};
    unsigned u = 0;
    // Zero is divisible by 1024 at every step and would come out as "0T", so it stops at once.
    // 1536 leaves a remainder of 512 and stays "1536".
    while (u + 1 < std::size(units) && bytes != 0 && bytes % 1024 == 0) {
        bytes /= 1024;
        ++u;
    }
    return std::to_string(bytes) + units[u];
}

CLI::Validator size_value(uint64_t &out, uint64_t min, uint64_t max) {
    return CLI::Validator(
        [&out, min, max](std::string &text) -> std::string {
            uint64_t v = 0;
            if (std::string why = parse_size(text, v); !why.empty()) return why;
            if (v < min) return text + " is below the smallest allowed, " + size_text(min);
            if (v > max) return text + " is above the largest allowed, " + size_text(max);
            out = v;
            return {};
        },
        "");
}

CLI::Validator count_value(uint64_t &out) {
    return CLI::Validator(
        [&out](std::string &text) -> std::string {
            uint64_t v = 0;
            if (std::string why = parse_count(text, v); !why.empty()) return why;
            out = v;
            return {};
        },
        "");
}

CLI::Validator count_value(uint64_t &out, uint64_t min, uint64_t max) {
    return CLI::Validator(
        [&out, min, max](std::string &text) -> std::string {
            uint64_t v = 0;
            if (std::string why = parse_count(text, v); !why.empty()) return why;
            if (v < min) return text + " is below the smallest allowed, " + std::to_string(min);
            if (v > max) return text + " is above the largest allowed, " + std::to_string(max);
            out = v;
            return {};
        },
        "");
}

CLI::Validator address_value(uint64_t &out, uint64_t align) {
    return CLI::Validator(
        [&out, align](std::string &text) -> std::string {
            uint64_t v = 0;
            if (std::string why = parse_count(text, v); !why.empty()) {
                // Only the message for malformed text is reworded; those for a negative or too
                // large number pass through unchanged.
                return why.find("is not") != std::string::npos ? in_quotes(text) + " is not an address" : why;
            }
            if (v == 0 || v >= USER_SPACE_END) return text + " lies outside the user address space";
            // `align` must not be 0, since it is the divisor here.
            if (v % align != 0) return text + " is not a multiple of " + std::to_string(align);
            out = v;
            return {};
        },
        "");
}

CLI::Validator seconds_value(double &out, double min, double max) {
    return CLI::Validator(
        [&out, min, max](std::string &text) -> std::string {
            double v = 0;
            if (std::string why = parse_seconds(text, v); !why.empty()) return why;
            // Both bounds are inclusive. Written as a negation, the test would also refuse a NaN,
            // for which each comparison is false.
            if (!(v >= min && v <= max)) {
                char range[64];
                std::snprintf(range, sizeof range, "%g to %g seconds", min, max);
                return text + " is outside " + range;
            }
            out = v;
            return {};
        },
        "");
}

}  // namespace mavrek::tool
