// A C++ program against the installed library and mavrek.hpp: a map kept in
// a database file, found again after the file is closed and reopened.
#include <mavrek.hpp>

#include <cstdio>
#include <functional>
#include <map>

using book = std::map<mavrek::string, int, std::less<>,
                      mavrek::allocator<std::pair<const mavrek::string, int>>>;

int main(int argc, char **argv) {
    if (argc != 2) return 1;
    std::remove(argv[1]);
    {
        auto db = mavrek::database::open(argv[1]);
        if (!db.created()) return 2;
        book &b = db.root<book>(db.get_allocator<book::value_type>());
        b.emplace(mavrek::string("answer", db.get_allocator<char>()), 42);
        db.sync();
    }
    auto db = mavrek::database::open(argv[1]);
    if (db.created()) return 3;
    book &b = db.root<book>(db.get_allocator<book::value_type>());
    auto it = b.find("answer");
    if (it == b.end() || it->second != 42) return 4;
    std::puts("C++ consumer: ok");
    return 0;
}
