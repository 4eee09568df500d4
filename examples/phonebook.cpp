// A persistent phone book kept in a database with standard containers:
//
//   mavrek_phonebook FILE add NAME NUMBER
//   mavrek_phonebook FILE get NAME
//   mavrek_phonebook FILE remove NAME
//   mavrek_phonebook FILE list
//
// Several processes may use one book at once: every command holds the key
// mutex while it reads or changes the book.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "mavrek.hpp"

namespace {

// Names to numbers.  mavrek::map compares with std::less<>, so a name is
// looked up as it comes, without making a mavrek::string of it.
using book = mavrek::map<mavrek::string, mavrek::string>;

int usage() {
    std::fprintf(stderr, "usage: mavrek_phonebook FILE add NAME NUMBER | get NAME | remove NAME | list\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return usage();
    const std::string_view cmd = argv[2];
    try {
        // Only "add" makes a new book: the other commands open an existing
        // one, so that a mistyped file name is refused and creates nothing.
        // A new book's key mutex is ready before any other process can open
        // the book (database::options::init_key_mutex, on by default).
        auto db = cmd == "add" ? mavrek::database::open(argv[1]) : mavrek::database::open_only(argv[1]);
        auto mutex = db.key_mutex();
        std::lock_guard<mavrek::key_mutex> hold(mutex);
        db.remap();  // another process may have grown the book
        book &b = db.root<book>(db.get_allocator<book::value_type>());
        auto chars = db.get_allocator<char>();
        if (cmd == "add" && argc == 5) {
            mavrek::string name(argv[3], chars), number(argv[4], chars);
            b.insert_or_assign(std::move(name), std::move(number));
        } else if (cmd == "get" && argc == 4) {
            auto it = b.find(std::string_view(argv[3]));
            if (it == b.end()) {
                std::fprintf(stderr, "%s: not in the book\n", argv[3]);
                return 1;
            }
            std::printf("%s\n", it->second.c_str());
        } else if (cmd == "remove" && argc == 4) {
            auto it = b.find(std::string_view(argv[3]));
            if (it == b.end()) return 1;
            b.erase(it);
        } else if (cmd == "list" && argc == 3) {
            for (const auto &[name, number] : b) std::printf("%s\t%s\n", name.c_str(), number.c_str());
        } else {
            return usage();
        }
        db.sync_to_disk();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "mavrek_phonebook: %s\n", e.what());
        return 1;
    }
    return 0;
}
