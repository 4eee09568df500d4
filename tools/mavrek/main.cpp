// mavrek: inspects database files without changing them (each is mapped
// privately at its recorded base), and creates new ones.
//
// Exit status: 0 success, 1 damage found or the file refused, 2 bad usage.
#include <cstdio>
#include <cstdlib>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "inspect.h"

namespace {

using namespace mavrek::tool;

const char *unit_name(int unit) {
    switch (unit) {
    case MAVREK_UNIT_MAIN: return "main";
    case MAVREK_UNIT_TRACKER: return "tracker";
    case MAVREK_UNIT_UNDO: return "undo";
    }
    return "unknown";
}

}  // namespace

int main(int argc, char **argv) {
    // Before any library call: no library message may reach the terminal
    // in the middle of the output.
    library_trace();
    // What an inspection maps and what create makes come from the file and
    // the command line alone.
    unsetenv("DB_HUGETLB");
    unsetenv("KESDB_INIT_SIZE");

    CLI::App app{"Inspects mavrek database files without changing them, creates new ones and repairs damaged ones.\n"
                 "Exit status: 0 success, 1 damage found or the file refused, 2 bad usage.",
                 "mavrek"};
    app.require_subcommand(1);
    app.fallthrough();
    bool as_json = false;
    bool verbose = false;
    app.add_flag("--json", as_json, "Write the result as JSON on standard output");
    app.add_flag("-v,--verbose", verbose, "Show every library message on standard error, not only warnings and errors");

    std::string file;
    auto existing_file = [&](CLI::App *sub) {
        sub->add_option("FILE", file, "The database file")->required()->check(CLI::ExistingFile);
    };

    CLI::App *info = app.add_subcommand("info", "Header, sizes, segments, top, dv, bins, statistics, tracker and undo-log records");
    existing_file(info);

    CLI::App *check = app.add_subcommand("check", "Check the whole heap and report every violation found");
    existing_file(check);

    walk_options walk_opts;
    CLI::App *walk = app.add_subcommand("walk", "List the in-use blocks");
    existing_file(walk);
    walk->add_option("--min-size", walk_opts.min_size, "Only blocks whose chunk has at least N bytes")
        ->transform(CLI::AsSizeValue(false));
    walk->add_option("--limit", walk_opts.limit, "Show at most N blocks (0: all)");

    double budget = 60.0;
    CLI::App *leaks = app.add_subcommand("leaks", "List the blocks to which no word of the heap points");
    existing_file(leaks);
    leaks->add_option("--budget", budget, "Processor seconds the scan may take")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);

    uint64_t record = 0;
    CLI::App *tracker = app.add_subcommand("tracker", "The call-site tracker's entries, by bytes");
    existing_file(tracker);
    CLI::Option *record_opt =
        tracker->add_option("--record", record, "Address of the tracker record (default: search the heap)");

    CLI::App *stats = app.add_subcommand("stats", "Statistics and fragmentation figures");
    existing_file(stats);

    uint64_t size = 1 << 20;
    uint64_t address = 0;
    CLI::App *create = app.add_subcommand("create", "Create a new empty database (refuses an existing file)");
    create->add_option("FILE", file, "The database file to create")->required();
    create->add_option("--size", size, "Size of the new region (K, M, G: binary units)")
        ->capture_default_str()
        ->transform(CLI::AsSizeValue(false));
    create->add_option("--address", address, "Base address of the region (default 0x40000000)")
        ->check(CLI::Validator(
            [](std::string &text) -> std::string {
                uint64_t v = 0;
                if (!CLI::detail::lexical_cast(text, v)) return "not a number: " + text;
                if (v == 0 || v % 4096 != 0) return "not a non-zero multiple of 4096: " + text;
                if (v >= (uint64_t{1} << 47)) return "outside the user address space: " + text;
                return {};
            },
            "ADDRESS"));

    std::string output;
    bool in_place = false;
    CLI::App *repair = app.add_subcommand(
        "repair", "Repair a database whose last user died inside a heap call, on a copy (FILE.repaired) unless told");
    repair->add_option("FILE", file, "The database file")->required();
    repair->add_option("--output", output, "Where the repaired copy goes (default FILE.repaired; never over a file)");
    repair->add_flag("--in-place", in_place, "Repair the file itself");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e) == 0 ? 0 : 2;
    }

    json doc;
    int status = 1;
    if (info->parsed()) {
        status = cmd_info(file, doc);
    } else if (check->parsed()) {
        status = cmd_check(file, doc);
    } else if (walk->parsed()) {
        status = cmd_walk(file, walk_opts, doc);
    } else if (leaks->parsed()) {
        status = cmd_leaks(file, budget, doc);
    } else if (tracker->parsed()) {
        status = cmd_tracker(file, record_opt->count() > 0 ? &record : nullptr, doc);
    } else if (stats->parsed()) {
        status = cmd_stats(file, doc);
    } else if (create->parsed()) {
        status = cmd_create(file, size, address, doc);
    } else if (repair->parsed()) {
        status = cmd_repair(file, output, in_place, doc);
    }

    const auto &messages = library_trace().messages();
    if (as_json) {
        json trace = json::array();
        for (const trace_message &m : messages) {
            trace.push_back({{"unit", unit_name(m.unit)}, {"index", m.index}, {"level", m.level}, {"text", m.text}});
        }
        doc["trace"] = trace;
        std::printf("%s\n", doc.dump(2, ' ', false, json::error_handler_t::replace).c_str());
    } else {
        print_text(doc);
        for (const trace_message &m : messages) {
            if (verbose || m.level <= 4) {
                std::fprintf(stderr, "mavrek: library %s message %d (level %d): %s\n", unit_name(m.unit), m.index,
                             m.level, m.text.c_str());
            }
        }
    }
    return status;
}
