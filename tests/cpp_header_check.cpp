// Compiled, not run (see CMakeLists.txt): with CASE_accepted the header and
// every type it must accept, at the oldest standard the header supports;
// with any other CASE_ one type the header must refuse, each with its own
// message.
#include <memory_resource>
#include <queue>
#include <stack>

#include "mavrek.hpp"

namespace {

struct plain {
    int a;
    double b;
};
struct record {
    mavrek::string name;
};
struct refused_record {
    int a;
};

}  // namespace

template <>
struct mavrek::is_persistable<record> : std::true_type {};
template <>
struct mavrek::is_persistable<refused_record> : std::false_type {};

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
static_assert(is_persistable_v<std::stack<int, mavrek::deque<int>>>);
static_assert(is_persistable_v<std::priority_queue<int, mavrek::vector<int>>>);

static_assert(!is_persistable_v<std::string>);
static_assert(!is_persistable_v<std::vector<int>>);
static_assert(!is_persistable_v<std::map<int, int>>);
static_assert(!is_persistable_v<std::unordered_map<int, int>>);
static_assert(!is_persistable_v<std::pmr::vector<int>>);
static_assert(!is_persistable_v<std::stack<int>>);
static_assert(!is_persistable_v<std::string_view>);
static_assert(!is_persistable_v<std::unique_ptr<int>>);
static_assert(!is_persistable_v<std::shared_ptr<int>>);
static_assert(!is_persistable_v<std::reference_wrapper<int>>);
static_assert(!is_persistable_v<std::function<void()>>);
static_assert(!is_persistable_v<refused_record>);
static_assert(!is_persistable_v<mavrek::vector<refused_record>>);
static_assert(!is_persistable_v<mavrek::vector<std::string>>);
static_assert(!is_persistable_v<mavrek::map<int, std::string>>);
static_assert(!is_persistable_v<std::pair<int, std::string_view>>);
static_assert(!is_persistable_v<std::string_view[2]>);

static_assert(mavrek::type_fingerprint<int> != mavrek::type_fingerprint<float>);
static_assert(mavrek::type_fingerprint<int> != mavrek::type_fingerprint<unsigned>);
static_assert(mavrek::type_fingerprint<mavrek::vector<int>> != mavrek::type_fingerprint<mavrek::vector<float>>);

[[maybe_unused]] void use(mavrek::database &db) {
    auto &m = db.root<mavrek::unordered_map<mavrek::string, int>>(
        db.get_allocator<std::pair<const mavrek::string, int>>());
    m.emplace(mavrek::string("a", db.get_allocator<char>()), 1);
    auto &r = db.root<record>(record{mavrek::string(db.get_allocator<char>())});
    r.name += "x";
    mavrek::map<mavrek::string, int> names(db.get_allocator<std::pair<const mavrek::string, int>>());
    (void)names.find("looked up by a literal");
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
#define REFUSED_ARGS mavrek::allocator<refused::value_type>(db.base())
#elif defined(CASE_element_std_string)
#define REFUSED_ELEMENT std::string
#elif defined(CASE_root_string_view)
using refused = std::string_view;
#elif defined(CASE_root_unique_ptr)
using refused = std::unique_ptr<int>;
#elif defined(CASE_root_pair_with_string_view)
using refused = std::pair<int, std::string_view>;
#elif defined(CASE_root_function)
using refused = std::function<void()>;
#elif defined(CASE_root_struct_not_opted_in)
struct named {
    mavrek::string name;
};
using refused = named;
#undef REFUSED_ARGS
#define REFUSED_ARGS named{mavrek::string(db.get_allocator<char>())}
#elif defined(CASE_root_opted_out)
using refused = refused_record;
#endif

#if defined(REFUSED_ELEMENT)
[[maybe_unused]] void use(mavrek::database &db) { mavrek::vector<REFUSED_ELEMENT> v(db.get_allocator<REFUSED_ELEMENT>()); }
#elif !defined(CASE_accepted)
[[maybe_unused]] void use(mavrek::database &db) { db.root<refused>(REFUSED_ARGS); }
#endif

}  // namespace
