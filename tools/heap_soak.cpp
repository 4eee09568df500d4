// Long runs of the heap model: heap_soak SEED OPERATIONS [DIRECTORY].
// Runs the random sequence of the test suite's heap model test with the
// given seed and length on a new database file in DIRECTORY (default: a
// new temporary directory, removed afterwards) and says whether every block
// and the heap stayed sound.  Exit status 0 when they did.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "heap_model.h"

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SEED OPERATIONS [DIRECTORY]\n", argv[0]);
        return 2;
    }
    mavrek::test::model_config c;
    c.seed = std::strtoull(argv[1], nullptr, 0);
    c.ops = std::strtoull(argv[2], nullptr, 0);
    std::string dir;
    bool own_dir = argc < 4;
    if (own_dir) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "heap-soak-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) {
            std::perror("mkdtemp");
            return 2;
        }
        dir = tmpl;
    } else {
        dir = argv[3];
    }
    c.path = (std::filesystem::path(dir) / "soak.db").string();
    std::filesystem::remove(c.path);
    c.progress_every = 100000;
    c.progress = [](uint64_t op) { std::printf("%llu operations\n", static_cast<unsigned long long>(op)); };

    std::printf("heap soak: seed %llu, %llu operations, %s\n", static_cast<unsigned long long>(c.seed),
                static_cast<unsigned long long>(c.ops), c.path.c_str());
    const mavrek::test::model_report r = mavrek::test::heap_model(c).run();
    std::printf("mallocs %llu, frees %llu, reallocs %llu (%llu in place, %llu moved)\n"
                "growths %llu, trims %llu, page releases %llu, checks %llu\n"
                "most live blocks %llu, most live bytes %llu\n",
                static_cast<unsigned long long>(r.mallocs), static_cast<unsigned long long>(r.frees),
                static_cast<unsigned long long>(r.reallocs), static_cast<unsigned long long>(r.in_place),
                static_cast<unsigned long long>(r.moved), static_cast<unsigned long long>(r.growths),
                static_cast<unsigned long long>(r.trims), static_cast<unsigned long long>(r.page_releases),
                static_cast<unsigned long long>(r.checks), static_cast<unsigned long long>(r.max_live),
                static_cast<unsigned long long>(r.max_live_bytes));
    std::filesystem::remove(c.path);
    if (own_dir) std::filesystem::remove_all(dir);
    if (!r.ok) {
        std::printf("FAILED: %s\n", r.failure.c_str());
        return 1;
    }
    std::printf("sound\n");
    return 0;
}
