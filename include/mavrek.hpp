// C++ interface over mavrek.h: an owning database handle, guards for the key
// mutex and snapshots, a typed root object, a standard allocator, and
// strings and containers that live in the database file and are found again
// after a restart or in another process.
//
//   auto db = mavrek::database::open("phonebook.mvk");
//   using book = mavrek::map<mavrek::string, mavrek::string>;
//   book &b = db.root<book>(db.get_allocator<book::value_type>());
//   b.emplace(mavrek::string("ada", db.get_allocator<char>()), ...);
//
// Everything a stored object holds must itself live in the database: keep
// strings as mavrek::string and containers as mavrek::vector, mavrek::map ...
// never std::string, std::vector<T> or std::string_view.  The root and the
// allocators refuse, when compiling, the types known to hold process memory
// (see is_persistable below).
//
// Addresses.  A database is mapped at the same address in every process,
// the base its file records.  A new database file goes where
// options::address says, or, when that is null, into the first free slot
// that mavrek_free_slot gives (mavrek.h: 0x40000000, then slots of 64 GiB
// from 0x550000000000 and from 0x7e8000000000, where every process can map,
// also one built with ASan, TSan or MSan), a slot being free when nothing
// of this process is mapped over the new region's first initial_size bytes
// (database::free_slot tells which).  The room up to the next slot is what
// a database grows into.  When the
// system puts a new database elsewhere than asked (the address is taken),
// the open throws mavrek::error and removes the file it just created.  An
// existing database is always opened at its recorded base, whatever
// options::address says.  An anonymous region without an address goes where
// the system puts it.  The slot rule sees only this process's mappings:
// databases that one process will open together must be given distinct
// addresses when the processes that create them are not that one.
//
// Header-only, C++17 or later; link against libmavrek.
//
// Copyright (c) 2026 The mavrek authors.  SPDX-License-Identifier: MIT
// (the LICENSE file of the distribution, installed as
// share/doc/mavrek/LICENSE).
#pragma once

#if !defined(__cplusplus) || __cplusplus < 201703L
#error "mavrek.hpp needs C++17 or later (compile with -std=c++17 or newer)"
#endif

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>
#if __has_include(<span>)
#include <span>
#endif

#include "mavrek.h"

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace mavrek {

// An open that failed, a root of another type, an address not obtained;
// the message says why: for a failed open the library's reason ("mavrek:
// PATH not opened: REASON", from mavrek_last_error), and code() holds the
// errno (0 where no system error is behind it).
class error : public std::system_error {
public:
    explicit error(const std::string &what, int err = 0)
        : std::system_error(err, std::generic_category(), what), text_(std::make_shared<const std::string>(what)) {}
    const char *what() const noexcept override { return text_->c_str(); }

private:
    std::shared_ptr<const std::string> text_;
};

template <class T>
class allocator;

// ---------------------------------------------------------------------------
// Which types may be kept in a database.
//
// is_persistable<T> is true for
//   - arithmetic types, enumerations and pointers (right when they point
//     into the database, which cannot be told when compiling);
//   - aggregates (structs with public members and no constructors) whose
//     every member is persistable, without any opt-in: their members are
//     found as described under "Members of aggregates" below;
//   - containers and strings whose allocator is mavrek::allocator and whose
//     elements (and comparison or hash objects) are persistable;
//   - std::pair, std::tuple, std::array, std::optional, std::variant and
//     built-in arrays of persistable types;
//   - other trivially copyable types;
//   - classes with constructors that opt in (nothing can look inside them):
//       template <> struct mavrek::is_persistable<my_class> : std::true_type {};
// and false for types known to refer to process memory: containers with
// any other allocator (std::string, std::vector<T>, std::map<K, V>, the
// std::pmr ones ...), std::string_view, std::span, std::reference_wrapper,
// the smart pointers and references, and aggregates holding any of them.
// An opt-in cannot overrule an aggregate's members: an aggregate with a
// std::string member is refused, opted in or not.  Specialising the trait
// false refuses a type that would be accepted.
// ---------------------------------------------------------------------------

namespace detail {

enum class persist { ok, foreign_allocator, process_view, not_trivially_copyable, opted_out, uncounted };

constexpr persist first_failure(std::initializer_list<persist> all) {
    for (persist p : all)
        if (p != persist::ok) return p;
    return persist::ok;
}

template <class T>
struct reason_of;

template <class... Ts>
struct type_list {};

// ---------------------------------------------------------------------------
// Members of aggregates.  An aggregate's members are counted by aggregate
// initialisation with a value that converts to any type: T{v, v, ..., v}
// compiles for as many values as T has members, where a built-in array
// member takes one value per element (brace elision).  Which initialisers
// belong to one array is told by giving that member `{}` instead: T{v...,
// {}, v...} compiles when the values after it fill exactly the members
// after it.  The members' types then come from a structured binding of
// that many names.
//
// Up to max_members members; a built-in array member counts as one member,
// but its elements count towards max_initialisers (64 in an aggregate that
// is not trivially default-constructible, one holding a mavrek::string for
// example, 1024 otherwise): longer arrays go in a std::array.  Past that a
// trivially copyable aggregate is taken as a whole, as before aggregates
// were looked into: accepted, and fingerprinted like a class with
// constructors.  Not reflected, and so refused: reference members, an aggregate with members both in a base
// class and in itself (the compiler stops at the structured binding), a
// built-in array of a type without a default constructor (use std::array).
// Bit-fields are seen as members of their declared types (several sharing
// one unit make a layout the fingerprint cannot describe: such a root is
// refused).
// ---------------------------------------------------------------------------

// A value for T converts to anything but T's bases, which take no value of
// their own: an aggregate with an empty base cannot be counted (one that is
// trivially copyable is then taken as a whole), a base with members is
// gone into by brace elision.  Declared only, for unevaluated operands;
// Clang takes the conversions of one made for a type of an unnamed
// namespace for used internal functions that are not defined.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wundefined-internal"
#endif
template <class T>
struct any_value {
    template <class U, std::enable_if_t<!std::is_base_of_v<U, T>, int> = 0>
    operator U() const noexcept;
};

// Converts to classes only: tells a member of class type from an array of
// scalars, where `{}` could make the compiler instantiate a default
// constructor that does not compile (a container's, with mavrek::allocator).
// Not to string views, which would make std::basic_string consider its
// constructor from a view, whose default allocator argument does not
// compile either; a string view member is then taken for a scalar, which
// `{}` initialises as well.
template <class T>
struct is_string_view : std::false_type {};
template <class C, class Tr>
struct is_string_view<std::basic_string_view<C, Tr>> : std::true_type {};

template <class T>
struct any_class {
    template <class U, std::enable_if_t<std::is_class_v<U> && !is_string_view<U>::value && !std::is_base_of_v<U, T>,
                                        int> = 0>
    operator U() const noexcept;
};
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

template <class T, class Before, class After, class = void>
struct takes_class_at : std::false_type {};
template <class T, std::size_t... I, std::size_t... J>
struct takes_class_at<T, std::index_sequence<I...>, std::index_sequence<J...>,
                      std::void_t<decltype(T{(void(I), any_value<T>{})..., any_class<T>{},
                                             (void(J), any_value<T>{})...})>>
    : std::true_type {};

template <class T, class Values, class = void>
struct takes_values : std::false_type {};
template <class T, std::size_t... I>
struct takes_values<T, std::index_sequence<I...>, std::void_t<decltype(T{(void(I), any_value<T>{})...})>>
    : std::true_type {};

template <class T, std::size_t N>
inline constexpr bool takes_n = takes_values<T, std::make_index_sequence<N>>::value;

template <class T, class Before, class After, class = void>
struct takes_braces_at : std::false_type {};
template <class T, std::size_t... I, std::size_t... J>
struct takes_braces_at<T, std::index_sequence<I...>, std::index_sequence<J...>,
                       std::void_t<decltype(T{(void(I), any_value<T>{})..., {}, (void(J), any_value<T>{})...})>>
    : std::true_type {};

inline constexpr std::size_t max_members = 64;
inline constexpr std::size_t max_initialisers = 1024;
inline constexpr std::size_t not_counted = ~std::size_t{0};

template <class T>
struct is_std_array : std::false_type {};
template <class T, std::size_t N>
struct is_std_array<std::array<T, N>> : std::true_type {};

// Classes looked into member by member (std::array has its own rule).
template <class T>
inline constexpr bool is_reflected =
    std::is_class_v<T> && std::is_aggregate_v<T> && !std::is_union_v<T> && !is_std_array<T>::value;

// A default-constructible aggregate takes any number of values up to its
// count, so the count is found by halving [Lo, Hi): takes Lo, not Hi.
template <class T, std::size_t Lo, std::size_t Hi>
constexpr std::size_t last_taken() {
    if constexpr (Hi - Lo <= 1) {
        return Lo;
    } else {
        constexpr std::size_t mid = Lo + (Hi - Lo) / 2;
        if constexpr (takes_n<T, mid>) {
            return last_taken<T, mid, Hi>();
        } else {
            return last_taken<T, Lo, mid>();
        }
    }
}

// Another takes only its exact count: tried from N down to 1 (T{} would
// value-initialise every member, which may not compile).
template <class T, std::size_t N>
constexpr std::size_t highest_taken() {
    if constexpr (N == 0) {
        return not_counted;
    } else if constexpr (takes_n<T, N>) {
        return N;
    } else {
        return highest_taken<T, N - 1>();
    }
}

template <class T>
constexpr std::size_t initialiser_count() {
    if constexpr (std::is_trivially_default_constructible_v<T>) {
        if constexpr (takes_n<T, max_initialisers>) {
            return not_counted;
        } else {
            return last_taken<T, 0, max_initialisers>();
        }
    } else {
        return highest_taken<T, max_members>();
    }
}

// How many of the M initialisers the member starting at initialiser At
// takes: the least W for which `{}` there and M - At - W values after it
// compile.  In a default-constructible aggregate every larger W compiles
// too (the members after it are value-initialised), so W is halved for.
template <class T, std::size_t M, std::size_t At, std::size_t W>
inline constexpr bool width_fits =
    takes_braces_at<T, std::make_index_sequence<At>, std::make_index_sequence<M - At - W>>::value;

template <class T, std::size_t M, std::size_t At, std::size_t Lo, std::size_t Hi>
constexpr std::size_t least_width() {  // fits Hi, not Lo
    if constexpr (Hi - Lo <= 1) {
        return Hi;
    } else {
        constexpr std::size_t mid = Lo + (Hi - Lo) / 2;
        if constexpr (width_fits<T, M, At, mid>) {
            return least_width<T, M, At, Lo, mid>();
        } else {
            return least_width<T, M, At, mid, Hi>();
        }
    }
}

template <class T, std::size_t M, std::size_t At, std::size_t W>
constexpr std::size_t first_width() {  // a member without `{}` (no default constructor) takes one
    if constexpr (W > M - At) {
        return 1;
    } else if constexpr (width_fits<T, M, At, W>) {
        return W;
    } else {
        return first_width<T, M, At, W + 1>();
    }
}

template <class T, std::size_t M, std::size_t At>
constexpr std::size_t member_width() {
    if constexpr (std::is_trivially_default_constructible_v<T>) {
        if constexpr (width_fits<T, M, At, 1>) {
            return 1;
        } else {
            return least_width<T, M, At, 1, M - At>();
        }
    } else if constexpr (takes_class_at<T, std::make_index_sequence<At>, std::make_index_sequence<M - At - 1>>::value) {
        return 1;
    } else {
        return first_width<T, M, At, 1>();
    }
}

template <class T, std::size_t M, std::size_t At, std::size_t Counted>
constexpr std::size_t count_members_from() {
    if constexpr (At >= M) {
        return Counted;
    } else if constexpr (Counted == max_members) {
        return not_counted;
    } else {
        return count_members_from<T, M, At + member_width<T, M, At>(), Counted + 1>();
    }
}

// An empty aggregate has no members, whatever its bases; one that is not
// empty and takes no value has a member that takes none (a reference
// where no value converts, an empty base).
template <class T>
constexpr std::size_t count_members() {
    constexpr std::size_t m = std::is_empty_v<T> ? 0 : initialiser_count<T>();
    if constexpr (m == not_counted || (m == 0 && !std::is_empty_v<T>)) {
        return not_counted;
    } else {
        return count_members_from<T, m, 0, 0>();
    }
}

// The number of T's members, or not_counted.
template <class T>
inline constexpr std::size_t member_count = count_members<T>();

// Past the limits, plain memory (a struct with a long array, say) is taken
// as a whole, as a trivially copyable type: it cannot hold a container, nor
// a reference (it would not be default-constructible).
template <class T>
inline constexpr bool opaque_aggregate = member_count<T> == not_counted &&
                                         std::is_trivially_default_constructible_v<T> &&
                                         std::is_trivially_copyable_v<T>;

// The names m0 ... m(N-1) of a structured binding of N members, each as F
// makes it: a binding cannot name a pack, so every count has a branch.
#define MAVREK_M1(F) F(0)
#define MAVREK_M2(F) MAVREK_M1(F), F(1)
#define MAVREK_M3(F) MAVREK_M2(F), F(2)
#define MAVREK_M4(F) MAVREK_M3(F), F(3)
#define MAVREK_M5(F) MAVREK_M4(F), F(4)
#define MAVREK_M6(F) MAVREK_M5(F), F(5)
#define MAVREK_M7(F) MAVREK_M6(F), F(6)
#define MAVREK_M8(F) MAVREK_M7(F), F(7)
#define MAVREK_M9(F) MAVREK_M8(F), F(8)
#define MAVREK_M10(F) MAVREK_M9(F), F(9)
#define MAVREK_M11(F) MAVREK_M10(F), F(10)
#define MAVREK_M12(F) MAVREK_M11(F), F(11)
#define MAVREK_M13(F) MAVREK_M12(F), F(12)
#define MAVREK_M14(F) MAVREK_M13(F), F(13)
#define MAVREK_M15(F) MAVREK_M14(F), F(14)
#define MAVREK_M16(F) MAVREK_M15(F), F(15)
#define MAVREK_M17(F) MAVREK_M16(F), F(16)
#define MAVREK_M18(F) MAVREK_M17(F), F(17)
#define MAVREK_M19(F) MAVREK_M18(F), F(18)
#define MAVREK_M20(F) MAVREK_M19(F), F(19)
#define MAVREK_M21(F) MAVREK_M20(F), F(20)
#define MAVREK_M22(F) MAVREK_M21(F), F(21)
#define MAVREK_M23(F) MAVREK_M22(F), F(22)
#define MAVREK_M24(F) MAVREK_M23(F), F(23)
#define MAVREK_M25(F) MAVREK_M24(F), F(24)
#define MAVREK_M26(F) MAVREK_M25(F), F(25)
#define MAVREK_M27(F) MAVREK_M26(F), F(26)
#define MAVREK_M28(F) MAVREK_M27(F), F(27)
#define MAVREK_M29(F) MAVREK_M28(F), F(28)
#define MAVREK_M30(F) MAVREK_M29(F), F(29)
#define MAVREK_M31(F) MAVREK_M30(F), F(30)
#define MAVREK_M32(F) MAVREK_M31(F), F(31)
#define MAVREK_M33(F) MAVREK_M32(F), F(32)
#define MAVREK_M34(F) MAVREK_M33(F), F(33)
#define MAVREK_M35(F) MAVREK_M34(F), F(34)
#define MAVREK_M36(F) MAVREK_M35(F), F(35)
#define MAVREK_M37(F) MAVREK_M36(F), F(36)
#define MAVREK_M38(F) MAVREK_M37(F), F(37)
#define MAVREK_M39(F) MAVREK_M38(F), F(38)
#define MAVREK_M40(F) MAVREK_M39(F), F(39)
#define MAVREK_M41(F) MAVREK_M40(F), F(40)
#define MAVREK_M42(F) MAVREK_M41(F), F(41)
#define MAVREK_M43(F) MAVREK_M42(F), F(42)
#define MAVREK_M44(F) MAVREK_M43(F), F(43)
#define MAVREK_M45(F) MAVREK_M44(F), F(44)
#define MAVREK_M46(F) MAVREK_M45(F), F(45)
#define MAVREK_M47(F) MAVREK_M46(F), F(46)
#define MAVREK_M48(F) MAVREK_M47(F), F(47)
#define MAVREK_M49(F) MAVREK_M48(F), F(48)
#define MAVREK_M50(F) MAVREK_M49(F), F(49)
#define MAVREK_M51(F) MAVREK_M50(F), F(50)
#define MAVREK_M52(F) MAVREK_M51(F), F(51)
#define MAVREK_M53(F) MAVREK_M52(F), F(52)
#define MAVREK_M54(F) MAVREK_M53(F), F(53)
#define MAVREK_M55(F) MAVREK_M54(F), F(54)
#define MAVREK_M56(F) MAVREK_M55(F), F(55)
#define MAVREK_M57(F) MAVREK_M56(F), F(56)
#define MAVREK_M58(F) MAVREK_M57(F), F(57)
#define MAVREK_M59(F) MAVREK_M58(F), F(58)
#define MAVREK_M60(F) MAVREK_M59(F), F(59)
#define MAVREK_M61(F) MAVREK_M60(F), F(60)
#define MAVREK_M62(F) MAVREK_M61(F), F(61)
#define MAVREK_M63(F) MAVREK_M62(F), F(62)
#define MAVREK_M64(F) MAVREK_M63(F), F(63)
#define MAVREK_NAME(i) m##i
#define MAVREK_TYPE(i) decltype(m##i)
#define MAVREK_MEMBERS(n)                                      \
    else if constexpr (N == n) {                               \
        [[maybe_unused]] auto &[MAVREK_M##n(MAVREK_NAME)] = t; \
        return type_list<MAVREK_M##n(MAVREK_TYPE)>{};         \
    }

// The members' declared types, for an object never made (only its type is
// looked at).  A compiler error below ("N names provided for structured
// binding") means T's members were miscounted: T holds a built-in array of
// classes while not trivially default-constructible (hold it in a
// std::array), or has members both in a base class and in itself.
template <class T>
auto member_types(T &t) {
    constexpr std::size_t N = member_count<T>;
    (void)t;
    if constexpr (N == 0 || N == not_counted) {
        return type_list<>{};
    }
    MAVREK_MEMBERS(1) MAVREK_MEMBERS(2) MAVREK_MEMBERS(3) MAVREK_MEMBERS(4)
    MAVREK_MEMBERS(5) MAVREK_MEMBERS(6) MAVREK_MEMBERS(7) MAVREK_MEMBERS(8)
    MAVREK_MEMBERS(9) MAVREK_MEMBERS(10) MAVREK_MEMBERS(11) MAVREK_MEMBERS(12)
    MAVREK_MEMBERS(13) MAVREK_MEMBERS(14) MAVREK_MEMBERS(15) MAVREK_MEMBERS(16)
    MAVREK_MEMBERS(17) MAVREK_MEMBERS(18) MAVREK_MEMBERS(19) MAVREK_MEMBERS(20)
    MAVREK_MEMBERS(21) MAVREK_MEMBERS(22) MAVREK_MEMBERS(23) MAVREK_MEMBERS(24)
    MAVREK_MEMBERS(25) MAVREK_MEMBERS(26) MAVREK_MEMBERS(27) MAVREK_MEMBERS(28)
    MAVREK_MEMBERS(29) MAVREK_MEMBERS(30) MAVREK_MEMBERS(31) MAVREK_MEMBERS(32)
    MAVREK_MEMBERS(33) MAVREK_MEMBERS(34) MAVREK_MEMBERS(35) MAVREK_MEMBERS(36)
    MAVREK_MEMBERS(37) MAVREK_MEMBERS(38) MAVREK_MEMBERS(39) MAVREK_MEMBERS(40)
    MAVREK_MEMBERS(41) MAVREK_MEMBERS(42) MAVREK_MEMBERS(43) MAVREK_MEMBERS(44)
    MAVREK_MEMBERS(45) MAVREK_MEMBERS(46) MAVREK_MEMBERS(47) MAVREK_MEMBERS(48)
    MAVREK_MEMBERS(49) MAVREK_MEMBERS(50) MAVREK_MEMBERS(51) MAVREK_MEMBERS(52)
    MAVREK_MEMBERS(53) MAVREK_MEMBERS(54) MAVREK_MEMBERS(55) MAVREK_MEMBERS(56)
    MAVREK_MEMBERS(57) MAVREK_MEMBERS(58) MAVREK_MEMBERS(59) MAVREK_MEMBERS(60)
    MAVREK_MEMBERS(61) MAVREK_MEMBERS(62) MAVREK_MEMBERS(63) MAVREK_MEMBERS(64)
    else {
        return type_list<>{};
    }
}
#undef MAVREK_M1
#undef MAVREK_M2
#undef MAVREK_M3
#undef MAVREK_M4
#undef MAVREK_M5
#undef MAVREK_M6
#undef MAVREK_M7
#undef MAVREK_M8
#undef MAVREK_M9
#undef MAVREK_M10
#undef MAVREK_M11
#undef MAVREK_M12
#undef MAVREK_M13
#undef MAVREK_M14
#undef MAVREK_M15
#undef MAVREK_M16
#undef MAVREK_M17
#undef MAVREK_M18
#undef MAVREK_M19
#undef MAVREK_M20
#undef MAVREK_M21
#undef MAVREK_M22
#undef MAVREK_M23
#undef MAVREK_M24
#undef MAVREK_M25
#undef MAVREK_M26
#undef MAVREK_M27
#undef MAVREK_M28
#undef MAVREK_M29
#undef MAVREK_M30
#undef MAVREK_M31
#undef MAVREK_M32
#undef MAVREK_M33
#undef MAVREK_M34
#undef MAVREK_M35
#undef MAVREK_M36
#undef MAVREK_M37
#undef MAVREK_M38
#undef MAVREK_M39
#undef MAVREK_M40
#undef MAVREK_M41
#undef MAVREK_M42
#undef MAVREK_M43
#undef MAVREK_M44
#undef MAVREK_M45
#undef MAVREK_M46
#undef MAVREK_M47
#undef MAVREK_M48
#undef MAVREK_M49
#undef MAVREK_M50
#undef MAVREK_M51
#undef MAVREK_M52
#undef MAVREK_M53
#undef MAVREK_M54
#undef MAVREK_M55
#undef MAVREK_M56
#undef MAVREK_M57
#undef MAVREK_M58
#undef MAVREK_M59
#undef MAVREK_M60
#undef MAVREK_M61
#undef MAVREK_M62
#undef MAVREK_M63
#undef MAVREK_M64
#undef MAVREK_NAME
#undef MAVREK_TYPE
#undef MAVREK_MEMBERS

template <class T>
using members_of = decltype(member_types(std::declval<T &>()));

template <class T>
constexpr persist element_reason_of();

template <class... Ms>
constexpr persist members_reason(type_list<Ms...>) {
    return first_failure({persist::ok, element_reason_of<std::remove_cv_t<Ms>>()...});
}

template <class T>
constexpr persist aggregate_reason() {
    if constexpr (member_count<T> == not_counted) {
        return opaque_aggregate<T> ? persist::ok : persist::uncounted;
    } else {
        return members_reason(members_of<T>{});
    }
}

}  // namespace detail

template <class T>
struct is_persistable : std::bool_constant<detail::reason_of<std::remove_cv_t<T>>::value == detail::persist::ok> {};

template <class T>
inline constexpr bool is_persistable_v = is_persistable<T>::value;

#if defined(__cpp_concepts) && __cpp_concepts >= 201907L
template <class T>
concept persistable = is_persistable_v<T>;
#endif

namespace detail {

// What a member or element contributes: an aggregate its members (a
// refusal found in them stands whatever the trait says), anything else an
// opt-in, and a refusal keeps the reason found inside it.
template <class U>
constexpr persist element_reason_of() {
    if constexpr (is_reflected<U>) {
        constexpr persist members = aggregate_reason<U>();
        if constexpr (members != persist::ok) {
            return members;
        } else {
            return is_persistable<U>::value ? persist::ok : persist::opted_out;
        }
    } else if constexpr (is_persistable<U>::value) {
        return persist::ok;
    } else {
        return reason_of<U>::value != persist::ok ? reason_of<U>::value : persist::opted_out;
    }
}

template <class T>
inline constexpr persist element_reason = element_reason_of<std::remove_cv_t<T>>();

template <class T>
struct is_mavrek_allocator : std::false_type {};
template <class T>
struct is_mavrek_allocator<mavrek::allocator<T>> : std::true_type {};

template <class T>
struct is_process_view : std::false_type {};
template <class C, class Tr>
struct is_process_view<std::basic_string_view<C, Tr>> : std::true_type {};
template <class T>
struct is_process_view<std::reference_wrapper<T>> : std::true_type {};
template <class T, class D>
struct is_process_view<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct is_process_view<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct is_process_view<std::weak_ptr<T>> : std::true_type {};
#if defined(__cpp_lib_span)
template <class T, std::size_t N>
struct is_process_view<std::span<T, N>> : std::true_type {};
#endif

template <class T, class = void>
struct has_allocator : std::false_type {};
template <class T>
struct has_allocator<T, std::void_t<typename T::allocator_type, typename T::value_type>> : std::true_type {};

template <class T, class = void>
struct has_container : std::false_type {};
template <class T>
struct has_container<T, std::void_t<typename T::container_type>> : std::true_type {};

// The comparison and hash objects a container keeps next to its elements.
template <class T, class = void>
inline constexpr persist compare_reason = persist::ok;
template <class T>
inline constexpr persist compare_reason<T, std::void_t<typename T::key_compare>> =
    element_reason<typename T::key_compare>;
template <class T, class = void>
inline constexpr persist hash_reason = persist::ok;
template <class T>
inline constexpr persist hash_reason<T, std::void_t<typename T::hasher, typename T::key_equal>> =
    first_failure({element_reason<typename T::hasher>, element_reason<typename T::key_equal>});
template <class T, class = void>
inline constexpr persist value_compare_reason = persist::ok;
template <class T>
inline constexpr persist value_compare_reason<T, std::void_t<typename T::value_compare>> =
    element_reason<typename T::value_compare>;

// Any type: views first, then what holds an allocator (every standard
// container), then adaptors over a container (their value_compare too),
// then aggregates by their members, then plain copyable memory.
template <class T>
constexpr persist general_reason() {
    if constexpr (is_process_view<T>::value) {
        return persist::process_view;
    } else if constexpr (has_allocator<T>::value) {
        if constexpr (!is_mavrek_allocator<typename T::allocator_type>::value) {
            return persist::foreign_allocator;
        } else {
            return first_failure({element_reason<typename T::value_type>, compare_reason<T>, hash_reason<T>});
        }
    } else if constexpr (has_container<T>::value) {
        return first_failure({element_reason<typename T::container_type>, value_compare_reason<T>});
    } else if constexpr (is_reflected<T>) {
        return aggregate_reason<T>();
    } else if constexpr (std::is_trivially_copyable_v<T>) {
        return persist::ok;
    } else {
        return persist::not_trivially_copyable;
    }
}

template <class T>
struct reason_of : std::integral_constant<persist, general_reason<T>()> {};
template <class T, std::size_t N>
struct reason_of<T[N]> : std::integral_constant<persist, element_reason<T>> {};
template <class A, class B>
struct reason_of<std::pair<A, B>> : std::integral_constant<persist, first_failure({element_reason<A>, element_reason<B>})> {};
template <class... Ts>
struct reason_of<std::tuple<Ts...>> : std::integral_constant<persist, first_failure({persist::ok, element_reason<Ts>...})> {};
template <class... Ts>
struct reason_of<std::variant<Ts...>> : std::integral_constant<persist, first_failure({persist::ok, element_reason<Ts>...})> {};
template <class T, std::size_t N>
struct reason_of<std::array<T, N>> : std::integral_constant<persist, element_reason<T>> {};
template <class T>
struct reason_of<std::optional<T>> : std::integral_constant<persist, element_reason<T>> {};
template <class T>
struct reason_of<T &> : std::integral_constant<persist, persist::process_view> {};
template <class T>
struct reason_of<T &&> : std::integral_constant<persist, persist::process_view> {};

// Stops compilation with the reason a type cannot be kept in a database.
// An aggregate is checked member by member, so that the compiler's
// instantiation notes name the refused member's type
// ("check_member<Aggregate, Member>").
template <class T>
constexpr bool check_persistable();

template <class Aggregate, class Member>
constexpr bool check_member() {
    if constexpr (element_reason<Member> == persist::ok) {
        return true;
    } else {
        return check_persistable<std::remove_cv_t<std::remove_all_extents_t<Member>>>();
    }
}

template <class Aggregate, class... Ms>
constexpr bool check_members(type_list<Ms...>) {
    return (true && ... && check_member<Aggregate, Ms>());
}

template <class T>
constexpr bool check_persistable() {
    constexpr persist r = element_reason<T>;
    if constexpr (is_reflected<std::remove_cv_t<T>> && r != persist::ok && r != persist::opted_out &&
                  r != persist::uncounted) {
        return check_members<T>(members_of<std::remove_cv_t<T>>{});
    } else {
        static_assert(r != persist::foreign_allocator,
                      "mavrek: this type, or one it holds, keeps its elements through an allocator other than "
                      "mavrek::allocator (std::string, std::vector<T>, std::map<K, V> ...), in process memory: "
                      "use mavrek::string, mavrek::vector, mavrek::map ...");
        static_assert(r != persist::process_view,
                      "mavrek: this type, or one it holds, refers to process memory (std::string_view, std::span, "
                      "std::reference_wrapper, a smart pointer, a reference)");
        static_assert(r != persist::not_trivially_copyable,
                      "mavrek: this type, or one it holds, is neither trivially copyable nor a container with "
                      "mavrek::allocator; if it keeps all it holds in the database, specialise mavrek::is_persistable");
        static_assert(r != persist::opted_out, "mavrek: mavrek::is_persistable is false for this type or one it holds");
        static_assert(r != persist::uncounted,
                      "mavrek: the members of this aggregate cannot be counted: a reference member, an empty base "
                      "class, more than 64 members, too many array elements (keep long arrays in a std::array), or a "
                      "built-in array of a type without a default constructor");
        return r == persist::ok;
    }
}

// ---------------------------------------------------------------------------
// Type fingerprints: FNV-1a 64 over a description of the type's layout,
// at compile time, the same from every compiler for the same layout:
//   - bool, signed and unsigned integers and floating types by kind and
//     size, enumerations by their underlying type, pointers by size only
//     (what they point to is not followed);
//   - built-in arrays and std::array by count and element;
//   - aggregates by their members: each one's offset and fingerprint, then
//     the aggregate's size, alignment and layout_version;
//   - the standard containers and strings, pair, tuple, optional, variant,
//     the allocator and the comparison and hash objects by what they are
//     and their parameters' fingerprints, then size and alignment;
//   - unions by size, alignment and layout_version;
//   - other classes (with constructors, and trivially copyable aggregates
//     too large to look into) by the compiler's spelling of their name,
//     spaces left out, size, alignment and layout_version.
// A member's offset is where its type's size and alignment put it: a
// layout that differs from that (packing, alignas on a member, bit-fields
// sharing a unit, a base class) is refused as a root; a bit-field alone in
// its unit counts as its type.
// ---------------------------------------------------------------------------

inline constexpr uint64_t fnv_offset = 0xCBF29CE484222325;
inline constexpr uint64_t fnv_prime = 0x100000001B3;

constexpr uint64_t fnv1a(std::string_view s, uint64_t h = fnv_offset) {
    for (char c : s) {
        h ^= static_cast<unsigned char>(c);
        h *= fnv_prime;
    }
    return h;
}

constexpr uint64_t fnv1a_word(uint64_t v, uint64_t h) {
    for (int i = 0; i < 8; ++i) {
        h ^= (v >> (8 * i)) & 0xFF;
        h *= fnv_prime;
    }
    return h;
}

// The type's name out of "... [with T = NAME; ...]" (GCC) or "... [T = NAME]"
// (Clang); the whole signature where neither is found.
template <class T>
constexpr std::string_view type_name() {
    const std::string_view f = __PRETTY_FUNCTION__;
    const std::size_t at = f.find("T = ");
    if (at == std::string_view::npos) return f;
    const std::size_t from = at + 4;
    int depth = 0;
    for (std::size_t i = from; i < f.size(); ++i) {
        const char c = f[i];
        if (c == '[' || c == '(' || c == '<') ++depth;
        if (c == ')' || c == '>') --depth;
        if (c == ']' && depth-- == 0) return f.substr(from, i - from);
        if (c == ';' && depth == 0) return f.substr(from, i - from);
    }
    return f.substr(from);
}

constexpr uint64_t fnv1a_without_spaces(std::string_view s, uint64_t h) {
    for (char c : s) {
        if (c == ' ') continue;
        h ^= static_cast<unsigned char>(c);
        h *= fnv_prime;
    }
    return h;
}

constexpr std::size_t align_up(std::size_t n, std::size_t a) { return (n + a - 1) / a * a; }

}  // namespace detail

// What a root's layout cannot show (a field that changed meaning, not
// type): a number in the type's fingerprint, 0 unless the type has a
// static member `mavrek_layout_version` or the trait is specialised:
//   struct settings { static constexpr uint64_t mavrek_layout_version = 2; int32_t count; float ratio; };
//   template <> struct mavrek::layout_version<settings> : std::integral_constant<uint64_t, 2> {};
template <class T, class = void>
struct layout_version : std::integral_constant<uint64_t, 0> {};
template <class T>
struct layout_version<T, std::void_t<decltype(T::mavrek_layout_version)>>
    : std::integral_constant<uint64_t, static_cast<uint64_t>(T::mavrek_layout_version)> {};

namespace detail {

template <class T>
constexpr uint64_t layout_hash(uint64_t h);

template <class... Ts>
constexpr uint64_t params_hash(uint64_t h) {
    ((h = layout_hash<std::remove_cv_t<Ts>>(h)), ...);
    return h;
}

// The standard class templates a root may hold, by name and parameters.
template <class T>
struct known_template : std::false_type {};
#define MAVREK_KNOWN_TEMPLATE(NAME, PARAMS, ARGS)                             \
    template <PARAMS>                                                          \
    struct known_template<NAME<ARGS>> : std::true_type {                      \
        static constexpr uint64_t hash(uint64_t h) { return params_hash<ARGS>(fnv1a(#NAME, h)); } \
    };
#define MAVREK_COMMA ,
MAVREK_KNOWN_TEMPLATE(std::basic_string, class C MAVREK_COMMA class Tr MAVREK_COMMA class A,
                      C MAVREK_COMMA Tr MAVREK_COMMA A)
MAVREK_KNOWN_TEMPLATE(std::char_traits, class C, C)
MAVREK_KNOWN_TEMPLATE(std::vector, class T MAVREK_COMMA class A, T MAVREK_COMMA A)
MAVREK_KNOWN_TEMPLATE(std::deque, class T MAVREK_COMMA class A, T MAVREK_COMMA A)
MAVREK_KNOWN_TEMPLATE(std::list, class T MAVREK_COMMA class A, T MAVREK_COMMA A)
MAVREK_KNOWN_TEMPLATE(std::map, class K MAVREK_COMMA class V MAVREK_COMMA class C MAVREK_COMMA class A,
                      K MAVREK_COMMA V MAVREK_COMMA C MAVREK_COMMA A)
MAVREK_KNOWN_TEMPLATE(std::multimap, class K MAVREK_COMMA class V MAVREK_COMMA class C MAVREK_COMMA class A,
                      K MAVREK_COMMA V MAVREK_COMMA C MAVREK_COMMA A)
MAVREK_KNOWN_TEMPLATE(std::set, class K MAVREK_COMMA class C MAVREK_COMMA class A, K MAVREK_COMMA C MAVREK_COMMA A)
MAVREK_KNOWN_TEMPLATE(std::multiset, class K MAVREK_COMMA class C MAVREK_COMMA class A,
                      K MAVREK_COMMA C MAVREK_COMMA A)
MAVREK_KNOWN_TEMPLATE(std::unordered_map,
                      class K MAVREK_COMMA class V MAVREK_COMMA class H MAVREK_COMMA class E MAVREK_COMMA class A,
                      K MAVREK_COMMA V MAVREK_COMMA H MAVREK_COMMA E MAVREK_COMMA A)
MAVREK_KNOWN_TEMPLATE(std::unordered_multimap,
                      class K MAVREK_COMMA class V MAVREK_COMMA class H MAVREK_COMMA class E MAVREK_COMMA class A,
                      K MAVREK_COMMA V MAVREK_COMMA H MAVREK_COMMA E MAVREK_COMMA A)
MAVREK_KNOWN_TEMPLATE(std::unordered_set, class K MAVREK_COMMA class H MAVREK_COMMA class E MAVREK_COMMA class A,
                      K MAVREK_COMMA H MAVREK_COMMA E MAVREK_COMMA A)
MAVREK_KNOWN_TEMPLATE(std::unordered_multiset,
                      class K MAVREK_COMMA class H MAVREK_COMMA class E MAVREK_COMMA class A,
                      K MAVREK_COMMA H MAVREK_COMMA E MAVREK_COMMA A)
MAVREK_KNOWN_TEMPLATE(std::pair, class A MAVREK_COMMA class B, A MAVREK_COMMA B)
MAVREK_KNOWN_TEMPLATE(std::tuple, class... Ts, Ts...)
MAVREK_KNOWN_TEMPLATE(std::optional, class T, T)
MAVREK_KNOWN_TEMPLATE(std::variant, class... Ts, Ts...)
MAVREK_KNOWN_TEMPLATE(mavrek::allocator, class T, T)
MAVREK_KNOWN_TEMPLATE(std::less, class T, T)
MAVREK_KNOWN_TEMPLATE(std::greater, class T, T)
MAVREK_KNOWN_TEMPLATE(std::less_equal, class T, T)
MAVREK_KNOWN_TEMPLATE(std::greater_equal, class T, T)
MAVREK_KNOWN_TEMPLATE(std::equal_to, class T, T)
MAVREK_KNOWN_TEMPLATE(std::hash, class T, T)
#undef MAVREK_KNOWN_TEMPLATE
#undef MAVREK_COMMA

// Members at the offsets their types give, each with its fingerprint.
template <class... Ms>
constexpr uint64_t members_hash(type_list<Ms...>, uint64_t h) {
    std::size_t at = 0;
    ((at = align_up(at, alignof(Ms)), h = fnv1a_word(at, h), h = layout_hash<std::remove_cv_t<Ms>>(h),
      at += sizeof(Ms)),
     ...);
    return h;
}

template <class... Ms>
constexpr std::size_t members_end(type_list<Ms...>) {
    std::size_t at = 0;
    ((at = align_up(at, alignof(Ms)) + sizeof(Ms)), ...);
    return at;
}

template <class... Ms>
constexpr std::size_t members_alignment(type_list<Ms...>) {
    std::size_t a = 1;
    ((a = alignof(Ms) > a ? alignof(Ms) : a), ...);
    return a;
}

// Whether an aggregate, and every aggregate it holds in place, is laid
// out as its members' sizes and alignments say.
template <class T>
constexpr bool layout_followed();

template <class... Ms>
constexpr bool members_followed(type_list<Ms...>) {
    return (true && ... && layout_followed<std::remove_cv_t<std::remove_all_extents_t<Ms>>>());
}

template <class T>
constexpr bool layout_followed() {
    if constexpr (is_std_array<T>::value) {
        return layout_followed<std::remove_cv_t<typename T::value_type>>();
    } else if constexpr (is_reflected<T>) {
        if constexpr (member_count<T> == not_counted) {
            return true;  // taken as a whole, or refused as uncountable
        } else {
            using ms = members_of<T>;
            return (member_count<T> == 0 ||
                    (members_alignment(ms{}) <= alignof(T) && align_up(members_end(ms{}), alignof(T)) == sizeof(T))) &&
                   members_followed(ms{});
        }
    } else {
        return true;
    }
}

template <class T>
constexpr uint64_t layout_hash(uint64_t h) {
    if constexpr (std::is_void_v<T>) {
        return fnv1a("void", h);
    } else if constexpr (std::is_same_v<T, bool>) {
        return fnv1a("bool", h);
    } else if constexpr (std::is_integral_v<T>) {
        return fnv1a_word(sizeof(T), fnv1a(std::is_signed_v<T> ? "int" : "unsigned", h));
    } else if constexpr (std::is_floating_point_v<T>) {
        return fnv1a_word(sizeof(T), fnv1a("float", h));
    } else if constexpr (std::is_enum_v<T>) {
        return layout_hash<std::underlying_type_t<T>>(fnv1a("enum", h));
    } else if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T> || std::is_member_pointer_v<T>) {
        return fnv1a_word(sizeof(T), fnv1a(std::is_member_pointer_v<T> ? "member pointer" : "pointer", h));
    } else if constexpr (std::is_array_v<T>) {
        return layout_hash<std::remove_cv_t<std::remove_extent_t<T>>>(fnv1a_word(std::extent_v<T>, fnv1a("array", h)));
    } else if constexpr (is_std_array<T>::value) {
        return layout_hash<std::remove_cv_t<typename T::value_type>>(
            fnv1a_word(std::tuple_size_v<T>, fnv1a("array", h)));
    } else {
        if constexpr (known_template<T>::value) {
            h = known_template<T>::hash(h);
        } else if constexpr (is_reflected<T> && !opaque_aggregate<T>) {
            h = members_hash(members_of<T>{}, fnv1a_word(member_count<T>, fnv1a("struct", h)));
        } else if constexpr (std::is_union_v<T>) {
            h = fnv1a("union", h);
        } else {
            h = fnv1a_without_spaces(type_name<T>(), fnv1a("class", h));
        }
        return fnv1a_word(layout_version<T>::value, fnv1a_word(alignof(T), fnv1a_word(sizeof(T), h)));
    }
}

}  // namespace detail

// The fingerprint that labels a root of type T in the database.
template <class T>
inline constexpr uint64_t type_fingerprint = detail::layout_hash<std::remove_cv_t<T>>(detail::fnv_offset);

namespace detail {

// The process's open databases by base address, so that an allocator stored
// in the file (it holds only the base address) finds this process's handle.
inline std::map<const void *, mavrek_handle_s *> &registry() {
    static std::map<const void *, mavrek_handle_s *> r;
    return r;
}

inline mavrek_handle_s *handle_for(const void *base) {
    auto &r = registry();
    auto it = r.find(base);
    return it == r.end() ? nullptr : it->second;
}

// The heap's blocks are 8-aligned.  A stricter alignment takes a block
// larger by the alignment and keeps the block's address in the word just
// below the aligned one.
inline constexpr std::size_t heap_alignment = 8;

inline void *allocate_bytes(mavrek_handle_s *h, std::size_t n, std::size_t align) {
    if (align <= heap_alignment) return file_malloc(h, n);
    if (n > std::numeric_limits<std::size_t>::max() - align) return nullptr;
    void *block = file_malloc(h, n + align);
    if (block == nullptr) return nullptr;
    const auto aligned = (reinterpret_cast<uintptr_t>(block) + align) & ~static_cast<uintptr_t>(align - 1);
    reinterpret_cast<void **>(aligned)[-1] = block;
    return reinterpret_cast<void *>(aligned);
}

inline void free_bytes(mavrek_handle_s *h, void *p, std::size_t align) {
    if (p == nullptr) return;
    file_free(h, align <= heap_alignment ? p : static_cast<void **>(p)[-1]);
}

// What root<T>() keeps in the header's base_handle: a heap block holding a
// label, the root type's fingerprint, where its name is, and the object.
//
//   offset 0   label        "mvrkroo3" (0x6D76726B726F6F33)
//   offset 8   fingerprint  type_fingerprint<T>
//   offset 16  name         a heap block with the type's name as the
//                           creating compiler spells it, NUL-terminated
//                           (null when it could not be stored)
//   offset 24  name_length  its length without the NUL
//   offset 32  the object   (at its alignment, when that is above 32)
//
// Earlier builds wrote the label "mvrktype" with a fingerprint of the
// type's name at offset 8 and the object at 16, and before that "mvrkroot"
// with sizeof(T): both are refused, as made by an older build.
template <class T>
struct root_record {
    static constexpr uint64_t label_value = 0x6D76726B726F6F33;      // "mvrkroo3"
    static constexpr uint64_t name_label = 0x6D76726B74797065;       // "mvrktype"
    static constexpr uint64_t size_only_label = 0x6D76726B726F6F74;  // "mvrkroot"
    static constexpr uint64_t longest_name = 4096;
    uint64_t label;
    uint64_t fingerprint;
    const char *name;
    uint64_t name_length;
    T value;
};
static_assert(offsetof(root_record<char>, label) == 0, "label at 0");
static_assert(offsetof(root_record<char>, fingerprint) == 8, "fingerprint at 8");
static_assert(offsetof(root_record<char>, name) == 16, "name at 16");
static_assert(offsetof(root_record<char>, name_length) == 24, "name_length at 24");
static_assert(offsetof(root_record<char>, value) == 32, "the object at 32");
static_assert(sizeof(const char *) == 8, "a name pointer is one word");

// The base recorded in an existing, complete database file, or null.
inline void *recorded_base(const char *path) {
    struct stat st {};
    if (::stat(path, &st) != 0 || static_cast<uint64_t>(st.st_size) < 4096) return nullptr;
    return mavrek_base_ptr_get(path);
}

inline std::string hex(const void *p) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

}  // namespace detail

// The key mutex in the database header, usable with std::lock_guard.  A
// database that database::open creates has it ready (options::
// init_key_mutex); lock() throws mavrek::error on a mutex never initialised.
class key_mutex {
public:
    explicit key_mutex(mavrek_handle_s *h) : h_(h) {}
    // Sets the mutex up anew (a database created without it ready needs
    // this once, before any process locks it).  Throws mavrek::error while
    // anyone holds or waits on it, and when its last holder died and nobody
    // locked it since (lock it first: that lock takes the database over).
    void init() {
        if (mavrek_init_key_mutex(h_) != 0) {
            throw error("mavrek: the key mutex is held, waited on, or its last holder died; not initialised");
        }
    }
    void lock() {
        if (mavrek_lock_key_mutex(h_) != 0) throw error("mavrek: the key mutex was never initialised");
    }
    void unlock() { mavrek_unlock_key_mutex(h_); }

private:
    mavrek_handle_s *h_;
};

// A snapshot for the guard's lifetime: the file stays frozen meanwhile.
class snapshot_guard {
public:
    explicit snapshot_guard(mavrek_handle_s *h) : h_(h) {
        if (mavrek_snapshot_on(h_) != 0) throw error("mavrek: snapshot refused");
    }
    ~snapshot_guard() { mavrek_snapshot_off(h_); }
    snapshot_guard(const snapshot_guard &) = delete;
    snapshot_guard &operator=(const snapshot_guard &) = delete;

private:
    mavrek_handle_s *h_;
};

// An open database: closed when the object goes.  Move-only.
class database {
public:
    struct options {
        uint32_t flags = MAVREK_MAP_SHARED;
        // Where a new database goes; null: the first free slot (files) or
        // where the system likes (anonymous regions).  An existing file is
        // opened at its recorded base whatever this says.
        void *address = nullptr;
        uint64_t initial_size = 1 << 20;  // of a new database
        // A new database (file or anonymous) gets its key mutex ready
        // before any other process can open it (MAVREK_INIT_KEY_MUTEX).  On
        // by default; off, a new database keeps 40 zero bytes there until
        // key_mutex().init().
        bool init_key_mutex = true;
    };

    // Opens the database at `path`, creating it when the file is missing.
    static database open(const std::string &path, const options &o) { return database(path.c_str(), o); }
    static database open(const std::string &path) { return database(path.c_str(), options{}); }
    // Opens an existing database only; a missing file throws (ENOENT) and
    // nothing is created.
    static database open_only(const std::string &path) { return open_only(path, options{}); }
    static database open_only(const std::string &path, options o) {
        o.flags |= MAVREK_OPEN_ONLY;
        return database(path.c_str(), o);
    }
    // Creates a new database only; an existing file throws (EEXIST) and is
    // not opened.
    static database create_only(const std::string &path) { return create_only(path, options{}); }
    static database create_only(const std::string &path, options o) {
        o.flags |= MAVREK_CREATE_ONLY;
        return database(path.c_str(), o);
    }
    // Opens an existing database for reading: the file is never written,
    // stores change only this process's copy, and the region never grows.
    static database open_read_only(const std::string &path) { return open_read_only(path, options{}); }
    static database open_read_only(const std::string &path, options o) {
        o.flags = (o.flags & ~(MAVREK_MAP_SHARED | MAVREK_MAP_PRIVATE)) | MAVREK_MAP_READ_ONLY | MAVREK_OPEN_ONLY;
        return database(path.c_str(), o);
    }
    // Opens an existing database copy-on-write (MAVREK_MAP_PRIVATE): writes
    // stay this process's and never reach the file.
    static database open_copy_on_write(const std::string &path) { return open_copy_on_write(path, options{}); }
    static database open_copy_on_write(const std::string &path, options o) {
        o.flags = (o.flags & ~(MAVREK_MAP_SHARED | MAVREK_MAP_READ_ONLY)) | MAVREK_MAP_COPY_ON_WRITE | MAVREK_OPEN_ONLY;
        return database(path.c_str(), o);
    }
    // A region of anonymous memory, shared with children forked later.
    static database anonymous(const options &o) { return database(nullptr, o); }

    // The address the slot rule gives a new database of `initial_size`
    // bytes in this process now; throws when every slot is taken.
    static void *free_slot(uint64_t initial_size) {
        if (void *a = mavrek_free_slot(initial_size); a != nullptr) return a;
        throw error("mavrek: no free slot for a new database", ENOMEM);
    }

    database(database &&other) noexcept : h_(std::exchange(other.h_, nullptr)), created_(other.created_) {}
    database &operator=(database &&other) noexcept {
        if (this != &other) {
            close();
            h_ = std::exchange(other.h_, nullptr);
            created_ = other.created_;
        }
        return *this;
    }
    database(const database &) = delete;
    database &operator=(const database &) = delete;
    ~database() { close(); }

    // Unmaps the region; 0 or the errno of a failed unmapping.
    int close() noexcept {
        if (h_ == nullptr) return 0;
        detail::registry().erase(mavrek_get_base_address(h_));
        return mavrek_uninit(std::exchange(h_, nullptr));
    }

    bool created() const { return created_; }
    mavrek_handle_s *handle() const { return h_; }
    void *base() const { return mavrek_get_base_address(h_); }

    void *malloc(std::size_t n) { return file_malloc(h_, n); }
    void *realloc(void *p, std::size_t n) { return file_realloc(h_, p, n); }
    void free(void *p) { file_free(h_, p); }

    mavrek_mallinfo_s stats() const {
        mavrek_mallinfo_s mi{};
        mavrek_stats(h_, &mi);
        return mi;
    }
    // Writes this process's mapping back (mavrek_msync; a failure is only
    // logged).
    void sync() { mavrek_msync(h_); }
    // The durability point (mavrek_sync): everything of the database
    // written back to the storage, also what other processes grew; throws
    // mavrek::error with the write-back's errno when that failed.
    void sync_to_disk() {
        if (mavrek_sync(h_) != 0) {
            const int err = errno;
            throw error(std::string("mavrek: ") + mavrek_last_error(), err);
        }
    }
    // Catches up with growth that another process made.
    void remap() { mavrek_remap(h_); }

    mavrek::key_mutex key_mutex() const { return mavrek::key_mutex(h_); }
    snapshot_guard snapshot() const { return snapshot_guard(h_); }

    template <class T>
    allocator<T> get_allocator() const {
        return allocator<T>(base());
    }

    // The database's root object, constructed from `args` on first use and
    // kept in the header's base handle, labelled with type_fingerprint<T>
    // and the type's name.  Throws mavrek::error when the database holds a
    // root of another layout (the message names both types), one an older
    // build made, or something that is no root; std::bad_alloc when there
    // is no room.  Where several processes may create it, call it under
    // the key mutex.
    template <class T, class... Args>
    T &root(Args &&...args) {
        static_assert(detail::check_persistable<T>(), "mavrek: a root of this type cannot be kept in a database");
        static_assert(detail::layout_followed<std::remove_cv_t<T>>(),
                      "mavrek: this root, or an aggregate it holds, is not laid out as its members' types say "
                      "(packed, alignas on a member, bit-fields sharing a unit, a base class): its fingerprint "
                      "cannot describe it");
        using record = detail::root_record<T>;
        if (void *stored = get_base_handle(h_); stored != nullptr) {
            const auto at = reinterpret_cast<uintptr_t>(stored);
            if (at % alignof(uint64_t) != 0 || mavrek_in_range(h_, stored) == 0 ||
                mavrek_in_range(h_, reinterpret_cast<void *>(at + 2 * sizeof(uint64_t) - 1)) == 0) {
                throw error("mavrek: the database's base handle holds no root object");
            }
            const auto *words = static_cast<const uint64_t *>(stored);
            const std::string asked(detail::type_name<T>());
            if (words[0] == record::size_only_label || words[0] == record::name_label) {
                throw error("mavrek: the database's root was made by an older build of mavrek.hpp, which labelled "
                            "it by its " + std::string(words[0] == record::name_label ? "type's name" : "size") +
                            "; it cannot be told whether it is a " + asked);
            }
            if (words[0] != record::label_value || at % alignof(record) != 0 ||
                mavrek_in_range(h_, reinterpret_cast<void *>(at + sizeof(record) - 1)) == 0) {
                throw error("mavrek: the database's base handle holds no root object");
            }
            auto *r = static_cast<record *>(stored);
            if (r->fingerprint != type_fingerprint<T>) {
                char prints[80];
                std::snprintf(prints, sizeof prints, "fingerprint 0x%016llx, not 0x%016llx",
                              static_cast<unsigned long long>(r->fingerprint),
                              static_cast<unsigned long long>(type_fingerprint<T>));
                throw error("mavrek: the database's root is a " + stored_name(r->name, r->name_length) + ", not a " +
                            asked + " (" + prints + ")");
            }
            return r->value;
        }
        auto *r = static_cast<record *>(detail::allocate_bytes(h_, sizeof(record), alignof(record)));
        if (r == nullptr) throw std::bad_alloc();
        const std::string_view name = detail::type_name<T>();
        auto *kept = static_cast<char *>(file_malloc(h_, name.size() + 1));
        if (kept == nullptr) {
            detail::free_bytes(h_, r, alignof(record));
            throw std::bad_alloc();
        }
        std::memcpy(kept, name.data(), name.size());
        kept[name.size()] = '\0';
        try {
            new (&r->value) T(std::forward<Args>(args)...);
        } catch (...) {
            file_free(h_, kept);
            detail::free_bytes(h_, r, alignof(record));
            throw;
        }
        r->fingerprint = type_fingerprint<T>;
        r->name = kept;
        r->name_length = name.size();
        r->label = record::label_value;
        set_base_handle(h_, r);
        return r->value;
    }

private:
    // The stored root type's name, read only where the file's words say it
    // lies inside the region.
    std::string stored_name(const char *name, uint64_t length) const {
        const auto from = reinterpret_cast<uintptr_t>(name);
        if (name == nullptr || length == 0 || length > detail::root_record<char>::longest_name ||
            mavrek_in_range(h_, name) == 0 || mavrek_in_range(h_, reinterpret_cast<void *>(from + length)) == 0) {
            return "type whose name is not recorded";
        }
        return std::string(name, length);
    }

    database(const char *path, const options &o) {
        void *want = o.address;
        if (path != nullptr) {
            if (void *b = detail::recorded_base(path); b != nullptr) {
                want = b;
            } else if (want == nullptr) {
                want = free_slot(o.initial_size);
            }
        }
        int created = 0;
        mavrek_clear_last_error();
        h_ = mavrek_init2(path, &created, want, o.flags | (o.init_key_mutex ? MAVREK_INIT_KEY_MUTEX : 0u),
                          o.initial_size);
        if (h_ == nullptr) {
            const int err = errno;
            const char *why = mavrek_last_error();
            throw error(std::string("mavrek: ") +
                            (why[0] != '\0' ? std::string(why)
                                             : std::string("cannot open ") + (path ? path : "an anonymous region") +
                                                   ": " + std::strerror(err)),
                        err);
        }
        created_ = created != 0;
        if (void *got = mavrek_get_base_address(h_); created_ && want != nullptr && got != want) {
            // Placed elsewhere: the address is taken in this process.
            mavrek_uninit(std::exchange(h_, nullptr));
            if (path != nullptr) ::unlink(path);
            throw error(std::string("mavrek: a new database cannot be placed at ") + detail::hex(want) +
                        ", the system gave " + detail::hex(got) + (path ? "; the new file is removed" : ""));
        }
        try {
            detail::registry()[mavrek_get_base_address(h_)] = h_;
        } catch (...) {
            mavrek_uninit(std::exchange(h_, nullptr));
            throw;
        }
    }

    mavrek_handle_s *h_ = nullptr;
    bool created_ = false;
};

// A standard allocator over a database.  It holds only the database's base
// address, which is valid in every process, and hands out plain pointers,
// valid in every process too since the database is mapped at one address
// everywhere: a container stored in the file works in a new process once
// the database is open there.
template <class T>
class allocator {
public:
    using value_type = T;

    // For the element types a program names; containers make their node
    // allocators with the converting constructor.
    explicit allocator(const void *base) noexcept : base_(base) {
        static_assert(detail::check_persistable<T>(), "mavrek: this element type cannot be kept in a database");
    }
    template <class U>
    allocator(const allocator<U> &other) noexcept : base_(other.base()) {}

    T *allocate(std::size_t n) {
        mavrek_handle_s *h = detail::handle_for(base_);
        if (h == nullptr || n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        void *p = detail::allocate_bytes(h, n * sizeof(T), alignof(T));
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T *>(p);
    }
    void deallocate(T *p, std::size_t) noexcept {
        if (mavrek_handle_s *h = detail::handle_for(base_); h != nullptr) detail::free_bytes(h, p, alignof(T));
    }

    const void *base() const noexcept { return base_; }

    template <class U>
    bool operator==(const allocator<U> &other) const noexcept {
        return base_ == other.base();
    }
    // Spelled out for C++17, which does not derive it from ==.
    template <class U>
    bool operator!=(const allocator<U> &other) const noexcept {
        return base_ != other.base();
    }

private:
    const void *base_;
};

// Hashes for the unordered containers.  A stored container keeps its
// elements where their hash put them, so the hash must be the same in every
// process and every build: strings hash with FNV-1a 64 over their bytes
// (and allow lookup by string_view), other keys with std::hash, which is
// the identity for integers and pointers.
template <class C, class Traits = std::char_traits<C>>
struct string_hash {
    using is_transparent = void;
    std::size_t operator()(std::basic_string_view<C, Traits> s) const noexcept {
        return static_cast<std::size_t>(
            detail::fnv1a(std::string_view(reinterpret_cast<const char *>(s.data()), s.size() * sizeof(C))));
    }
};

namespace detail {
template <class K>
struct hash_for {
    using type = std::hash<K>;
};
template <class C, class Traits, class A>
struct hash_for<std::basic_string<C, Traits, A>> {
    using type = string_hash<C, Traits>;
};
template <class C, class Traits>
struct hash_for<std::basic_string_view<C, Traits>> {
    using type = string_hash<C, Traits>;
};
}  // namespace detail

template <class K>
using hash = typename detail::hash_for<K>::type;

// Strings and containers that live in the database.  Construct them with
// an allocator from database::get_allocator; ordered ones compare with
// std::less<> so that a lookup by string_view or a literal makes no string.
template <class C, class Traits = std::char_traits<C>>
using basic_string = std::basic_string<C, Traits, allocator<C>>;
using string = basic_string<char>;

template <class T>
using vector = std::vector<T, allocator<T>>;
template <class T>
using deque = std::deque<T, allocator<T>>;
template <class T>
using list = std::list<T, allocator<T>>;
template <class K, class V, class Compare = std::less<>>
using map = std::map<K, V, Compare, allocator<std::pair<const K, V>>>;
template <class K, class V, class Compare = std::less<>>
using multimap = std::multimap<K, V, Compare, allocator<std::pair<const K, V>>>;
template <class K, class Compare = std::less<>>
using set = std::set<K, Compare, allocator<K>>;
template <class K, class V, class Hash = hash<K>, class Equal = std::equal_to<>>
using unordered_map = std::unordered_map<K, V, Hash, Equal, allocator<std::pair<const K, V>>>;
template <class K, class Hash = hash<K>, class Equal = std::equal_to<>>
using unordered_set = std::unordered_set<K, Hash, Equal, allocator<K>>;

}  // namespace mavrek
