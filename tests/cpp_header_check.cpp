// Compiled, not run (see CMakeLists.txt): with CASE_accepted the header and
// every type it must accept, at the oldest standard the header supports;
// with any other CASE_ one type the header must refuse, each with its own
// message.
#include <memory_resource>
#include <queue>
#include <stack>

#include "mavrek.hpp"

namespace {

// Pins down at compile time which types may be stored and when two types count as the same. The
// structs feed the static_asserts of the accepted build, whose use() also instantiates root and
// the containers, because template bodies are checked only when instantiated. Any other case picks
// one alias or element type, and the arguments its root needs, for the single use() at the end.
// Nothing else in such a build instantiates a refused type, so the error comes from the case under
// test.
struct plain {
    int a;
    double b;
};
struct record {
    mavrek::string name;
};
// Its int alone would pass, as the members of plain do; the false_type specialisation below is
// what refuses it.
struct refused_record {
    int a;
};

// Aggregates, looked into member by member.
struct settings {
    int32_t count;
    float ratio;
};
// Has the size of settings but differs in member order and, through the specialisation below, in
// layout version.
struct swapped_settings {
    float ratio;
    int32_t count;
};
// Matches settings member for member, so the static version is what must change its fingerprint.
struct versioned_settings {
    static constexpr uint64_t mavrek_layout_version = 2;
    int32_t count;
    float ratio;
};
// The members take 2 + 3 = 5 bytes, padded to 6 for the alignment of int16_t, so an accepted type
// may have tail padding.
struct cell {
    int16_t x;
    char tag[3];
};
// With braces elided it takes 4 * (1 + 3) + 600 + 1 = 617 initialisers, yet member_count must
// still give 3.
struct grid {
    cell cells[4];
    char name[600];  // one initialiser per element, past the member count
    double *scale;   // right when it points into the database
};
struct person {
    mavrek::string name;
    mavrek::vector<mavrek::string> phones;
    std::array<settings, 2> prefs;
    std::optional<mavrek::string> nickname;
    grid g;
};
struct team {
    person lead;
    mavrek::vector<person> members;
    mavrek::map<mavrek::string, grid> grids;
};
struct page {  // more initialisers than are counted: taken as a whole
    char bytes[4096];
    uint64_t next;
};
struct tag {};
struct tagged_plain : tag {  // cannot be counted, taken as a whole
    int32_t x;
    float y;
};
// It cannot be counted either, but a string is not plain data that can be taken as a whole, so
// this one is refused.
struct tagged_name : tag {
    mavrek::string name;
};
struct with_view {
    int a;
    std::string_view v;
};
struct with_string {
    std::string s;
};
struct deepest {
    std::vector<int> v;
};
struct middle {
    deepest d;
    int x;
};
// The std::vector sits at m.d.v, so the check has to descend through middle and deepest; the
// string beside it is acceptable.
struct top {
    mavrek::string s;
    middle m;
};
struct opted_in_with_string {
    int id;
    std::string s;
};
// The string is persistable, so the reference is the one reason left to refuse this type.
struct with_reference {
    mavrek::string s;
    int &r;
};
#pragma pack(push, 1)
// Packing puts i at offset 1 instead of 4 and makes the size 5 instead of 8, a layout the member
// types alone do not reveal.
struct packed {
    char c;
    int32_t i;
};
#pragma pack(pop)
// Both fields lie in one 4-byte unit although each is declared with a 4-byte type, so member types
// and sizes do not describe the layout.
struct bit_fields {
    uint32_t low : 4;
    uint32_t high : 4;
};
// The constructor and the private member make it a non-aggregate, so its members cannot be looked
// into; without an opt-in it is refused even though a string is acceptable.
class built {
public:
    explicit built(const mavrek::allocator<char> &a) : s_(a) {}

private:
    mavrek::string s_;
};

}  // namespace

// These specialisations must precede the first use of the trait for their types, since
// specialising after an implicit instantiation is ill-formed. They also have to stand outside the
// unnamed namespace, which does not enclose mavrek.
template <>
struct mavrek::is_persistable<record> : std::true_type {};
template <>
struct mavrek::is_persistable<refused_record> : std::false_type {};
// An opt-in cannot overrule a member known to refer to process memory.
template <>
struct mavrek::is_persistable<opted_in_with_string> : std::true_type {};
// Gives a version from outside the type, where versioned_settings carries its own as a static
// member.
template <>
struct mavrek::layout_version<swapped_settings> : std::integral_constant<uint64_t, 7> {};

namespace {

using mavrek::is_persistable_v;

#if defined(CASE_accepted)
static_assert(is_persistable_v<int>);
static_assert(is_persistable_v<const int>);
static_assert(is_persistable_v<plain>);
static_assert(is_persistable_v<int *>);  // right when it points into the database
static_assert(is_persistable_v<mavrek::string>);
static_assert(is_persistable_v<mavrek::vector<mavrek::string>>);
static_assert(is_persistable_v<mavrek::list<plain>>);
static_assert(is_persistable_v<mavrek::map<mavrek::string, mavrek::vector<int>>>);
static_assert(is_persistable_v<mavrek::multimap<int, mavrek::string>>);
static_assert(is_persistable_v<mavrek::set<mavrek::string>>);
static_assert(is_persistable_v<mavrek::unordered_map<mavrek::string, int>>);
static_assert(is_persistable_v<mavrek::unordered_set<int>>);
static_assert(is_persistable_v<std::pair<const mavrek::string, int>>);
static_assert(is_persistable_v<std::tuple<int, mavrek::string>>);
static_assert(is_persistable_v<std::optional<mavrek::string>>);
static_assert(is_persistable_v<std::variant<int, mavrek::string>>);
static_assert(is_persistable_v<std::array<mavrek::string, 2>>);
static_assert(is_persistable_v<mavrek::string[3]>);
static_assert(is_persistable_v<record>);
static_assert(is_persistable_v<mavrek::vector<record>>);
// A standard adapter is judged by the container beneath it: this stack passes over mavrek::deque,
// while std::stack<int> below is refused over its default std::deque.
static_assert(is_persistable_v<std::stack<int, mavrek::deque<int>>>);
static_assert(is_persistable_v<std::priority_queue<int, mavrek::vector<int>>>);

static_assert(!is_persistable_v<std::string>);
static_assert(!is_persistable_v<std::vector<int>>);
static_assert(!is_persistable_v<std::map<int, int>>);
static_assert(!is_persistable_v<std::unordered_map<int, int>>);
// A pmr container keeps a pointer to a memory_resource, an object of the running process, so it is
// refused like the containers on the default allocator.
static_assert(!is_persistable_v<std::pmr::vector<int>>);
static_assert(!is_persistable_v<std::stack<int>>);
static_assert(!is_persistable_v<std::string_view>);
static_assert(!is_persistable_v<std::unique_ptr<int>>);
static_assert(!is_persistable_v<std::shared_ptr<int>>);
static_assert(!is_persistable_v<std::reference_wrapper<int>>);
static_assert(!is_persistable_v<std::function<void()>>);
static_assert(!is_persistable_v<refused_record>);
// From here to the end of the group the outer type is acceptable and the element, mapped type or
// member is not: a refusal must pass outwards through every wrapper.
static_assert(!is_persistable_v<mavrek::vector<refused_record>>);
static_assert(!is_persistable_v<mavrek::vector<std::string>>);
static_assert(!is_persistable_v<mavrek::map<int, std::string>>);
static_assert(!is_persistable_v<std::pair<int, std::string_view>>);
static_assert(!is_persistable_v<std::string_view[2]>);

static_assert(is_persistable_v<settings>);
static_assert(is_persistable_v<grid>);
static_assert(is_persistable_v<person>);  // no opt-in: every member is persistable
static_assert(is_persistable_v<team>);
static_assert(is_persistable_v<mavrek::vector<person>>);
static_assert(is_persistable_v<page>);
static_assert(is_persistable_v<tagged_plain>);
static_assert(!is_persistable_v<tagged_name>);
// An empty class with no members to look into must still pass.
static_assert(is_persistable_v<std::less<>>);
static_assert(!is_persistable_v<with_view>);
static_assert(!is_persistable_v<with_string>);
static_assert(!is_persistable_v<top>);
static_assert(!is_persistable_v<std::array<with_string, 2>>);
static_assert(!is_persistable_v<mavrek::vector<with_string>>);
static_assert(!is_persistable_v<built>);
static_assert(mavrek::detail::member_count<grid> == 3);
static_assert(mavrek::detail::member_count<person> == 5);

static_assert(mavrek::type_fingerprint<settings> != mavrek::type_fingerprint<swapped_settings>);
static_assert(mavrek::type_fingerprint<settings> != mavrek::type_fingerprint<versioned_settings>);
// Top-level const does not change the layout, so it must not change the fingerprint.
static_assert(mavrek::type_fingerprint<settings> == mavrek::type_fingerprint<const settings>);
// Same member types in the same order and both 8 bytes long, yet a pair and a struct are different
// types to a root.
static_assert(mavrek::type_fingerprint<settings> != mavrek::type_fingerprint<std::pair<int32_t, float>>);
// The comparator has to count: a tree built in descending order and searched with the ascending
// one would miss keys it holds.
static_assert(mavrek::type_fingerprint<mavrek::map<int, int>> !=
              mavrek::type_fingerprint<mavrek::map<int, int, std::greater<>>>);
// A change in the element type must reach the container's fingerprint, although the vector object
// itself looks the same for both.
static_assert(mavrek::type_fingerprint<mavrek::vector<settings>> !=
              mavrek::type_fingerprint<mavrek::vector<swapped_settings>>);
static_assert(mavrek::type_fingerprint<int> != mavrek::type_fingerprint<float>);
static_assert(mavrek::type_fingerprint<int> != mavrek::type_fingerprint<unsigned>);
static_assert(mavrek::type_fingerprint<mavrek::vector<int>> != mavrek::type_fingerprint<mavrek::vector<float>>);

// Never called; compiling the body is the test, and maybe_unused keeps an uncalled function with
// internal linkage from drawing a warning.
[[maybe_unused]] void use(mavrek::database &db) {
    auto &m = db.root<mavrek::unordered_map<mavrek::string, int>>(
        db.get_allocator<std::pair<const mavrek::string, int>>());
    m.emplace(mavrek::string("a", db.get_allocator<char>()), 1);
    auto &r = db.root<record>(record{mavrek::string(db.get_allocator<char>())});
    r.name += "x";
    mavrek::map<mavrek::string, int> names(db.get_allocator<std::pair<const mavrek::string, int>>());
    (void)names.find("looked up by a literal");
    db.root<page>();
    // An aggregate root, no opt-in, its members given their allocators.
    db.root<team>(team{
        person{mavrek::string(db.get_allocator<char>()),
               mavrek::vector<mavrek::string>(db.get_allocator<mavrek::string>()), {}, {}, {}},
        mavrek::vector<person>(db.get_allocator<person>()),
        mavrek::map<mavrek::string, grid>(db.get_allocator<std::pair<const mavrek::string, grid>>())});
}
#endif

// Each refused case names its type, and the arguments of its root when it
// needs any.
#define REFUSED_ARGS
#if defined(CASE_root_std_string)
using refused = std::string;
#elif defined(CASE_root_std_vector)
using refused = std::vector<int>;
#elif defined(CASE_root_std_map)
using refused = std::map<int, int>;
#elif defined(CASE_root_pmr_vector)
using refused = std::pmr::vector<int>;
#elif defined(CASE_root_map_of_std_string)
using refused = mavrek::map<int, std::string>;
#undef REFUSED_ARGS
// The macro is expanded only in the final use(), so it may name db, that function's parameter. The
// #undef before it is required, as a macro cannot be redefined with a different body.
#define REFUSED_ARGS mavrek::allocator<refused::value_type>(db.base())
#elif defined(CASE_element_std_string)
// Defines no alias named refused: this case builds a vector directly, so the refusal must come
// from the container or its allocator without any root.
#define REFUSED_ELEMENT std::string
#elif defined(CASE_root_string_view)
using refused = std::string_view;
#elif defined(CASE_root_unique_ptr)
using refused = std::unique_ptr<int>;
#elif defined(CASE_root_pair_with_string_view)
using refused = std::pair<int, std::string_view>;
#elif defined(CASE_root_function)
using refused = std::function<void()>;
#elif defined(CASE_root_class_not_opted_in)
using refused = built;
#undef REFUSED_ARGS
// The one public constructor of built that takes arguments wants an allocator; passing it leaves
// the missing opt-in as the reason to refuse.
#define REFUSED_ARGS db.get_allocator<char>()
#elif defined(CASE_root_opted_out)
using refused = refused_record;
#elif defined(CASE_root_opted_in_with_std_string)
using refused = opted_in_with_string;
#elif defined(CASE_root_std_vector_two_levels_down)
using refused = top;
#elif defined(CASE_root_string_view_member)
using refused = with_view;
#elif defined(CASE_root_reference_member)
using refused = with_reference;
#elif defined(CASE_root_empty_base_and_a_string)
using refused = tagged_name;
#undef REFUSED_ARGS
// The leading {} initialises the empty base tag, which aggregate initialisation places before the
// members.
#define REFUSED_ARGS tagged_name{{}, mavrek::string(db.get_allocator<char>())}
#elif defined(CASE_root_packed)
using refused = packed;
#elif defined(CASE_root_bit_fields_sharing_a_unit)
using refused = bit_fields;
#endif

#if defined(REFUSED_ELEMENT)
[[maybe_unused]] void use(mavrek::database &db) { mavrek::vector<REFUSED_ELEMENT> v(db.get_allocator<REFUSED_ELEMENT>()); }
#elif !defined(CASE_accepted)
// REFUSED_ARGS expands to nothing unless the case redefined it, which gives a plain
// root<refused>() call.
[[maybe_unused]] void use(mavrek::database &db) { db.root<refused>(REFUSED_ARGS); }
#endif

}  // namespace
