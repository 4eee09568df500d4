// Long runs of the heap model:
//   heap_soak SEED OPERATIONS [DIRECTORY] [--reopen-every N] [--seconds S] [--keep]
// Runs the random sequence of the test suite's heap model test with the
// given seed and length on a new database file in DIRECTORY (default: a
// new temporary directory, removed afterwards) and says whether every block
// and the heap stayed sound.  --reopen-every closes and reopens the
// database every N operations besides halfway; --seconds ends the run
// after S seconds at the next progress point (every 100000 operations);
// --keep leaves the blocks live at the end allocated and the database file
// in DIRECTORY, for a look at a heap after a long run.
// Exit status 0 when they did.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "heap_model.h"

int main(int argc, char **argv) {
    std::vector<std::string> args;
    uint64_t reopen_every = 0;
    double seconds = 0;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--reopen-every" && i + 1 < argc) {
            reopen_every = std::strtoull(argv[++i], nullptr, 0);
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = std::strtod(argv[++i], nullptr);
        } else if (a == "--keep") {
            keep = true;
        } else {
            args.push_back(a);
        }
    }
    if (args.size() < 2 || args.size() > 3) {
        std::fprintf(stderr, "usage: %s SEED OPERATIONS [DIRECTORY] [--reopen-every N] [--seconds S] [--keep]\n", argv[0]);
        return 2;
    }
    mavrek::test::model_config c;
    c.seed = std::strtoull(args[0].c_str(), nullptr, 0);
    c.ops = std::strtoull(args[1].c_str(), nullptr, 0);
    c.reopen_every = reopen_every;
    c.keep_live = keep;
    const auto started = std::chrono::steady_clock::now();
    if (seconds > 0) {
        c.keep_going = [&] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() < seconds;
        };
    }
    std::string dir;
    bool own_dir = args.size() < 3;
    if (keep && own_dir) {
        std::fprintf(stderr, "%s: --keep needs a DIRECTORY to keep the database in\n", argv[0]);
        return 2;
    }
    if (own_dir) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "heap-soak-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) {
            std::perror("mkdtemp");
            return 2;
        }
        dir = tmpl;
    } else {
        dir = args[2];
    }
    c.path = (std::filesystem::path(dir) / "soak.db").string();
    std::filesystem::remove(c.path);
    c.progress_every = 100000;
    c.progress = [](uint64_t op) { std::printf("%llu operations\n", static_cast<unsigned long long>(op)); };

    std::printf("heap soak: seed %llu, %llu operations, reopen every %llu, %s\n",
                static_cast<unsigned long long>(c.seed), static_cast<unsigned long long>(c.ops),
                static_cast<unsigned long long>(c.reopen_every), c.path.c_str());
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
    std::printf("operations done %llu, reopens %llu, violations %d, %.0f s\n", static_cast<unsigned long long>(r.ops),
                static_cast<unsigned long long>(r.reopens), r.ok ? 0 : 1,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    if (!keep) std::filesystem::remove(c.path);
    if (own_dir) std::filesystem::remove_all(dir);
    if (!r.ok) {
        std::printf("FAILED: %s\n", r.failure.c_str());
        return 1;
    }
    std::printf("sound\n");
    return 0;
}
