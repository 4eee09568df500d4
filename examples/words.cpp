// Counts the words given on the command line, across runs, in words.mvk.
#include <cstdio>
#include <string_view>

#include "mavrek.hpp"

// Keeps the map as the database's root object, so counts from earlier runs are there after
// opening.
int main(int argc, char **argv) try {
    auto db = mavrek::database::open("words.mvk");
    using counts = mavrek::map<mavrek::string, long>;
    counts &c = db.root<counts>(db.get_allocator<counts::value_type>());
    for (int i = 1; i < argc; ++i) {
        auto it = c.find(std::string_view(argv[i]));
        // The key string is built in the database's memory only for a missing word; it starts at 0
        // and the increment below makes it 1.
        if (it == c.end())
            it = c.emplace(mavrek::string(argv[i], db.get_allocator<char>()), 0).first;
        ++it->second;
    }
    for (const auto &[word, n] : c) std::printf("%s %ld\n", word.c_str(), n);
    db.sync();
    return 0;
} catch (const std::exception &e) {
    std::fprintf(stderr, "words: %s\n", e.what());
    return 1;
}
