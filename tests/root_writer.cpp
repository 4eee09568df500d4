// Makes the database PATH with a root of cross::settings {count 7, ratio
// 0.5}, as this program's build declares the struct: built with its two
// fields swapped, for the test that opens it with the usual declaration.
#include <cstdio>

#include "cross_types.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PATH\n", argv[0]);
        return 2;
    }
    try {
        auto db = mavrek::database::create_only(argv[1]);
        cross::settings &s = db.root<cross::settings>();
        s.count = 7;
        s.ratio = 0.5f;
        db.sync_to_disk();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
