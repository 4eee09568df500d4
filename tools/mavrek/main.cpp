// mavrek: inspects database files without changing them (each is mapped
// privately at its recorded base), creates new ones and repairs damaged
// ones.  The exit statuses are exit_status in commands.h; --help, the
// manual page (mavrek.1) and the README list them.
#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "inspect.h"
#include "options.h"

#ifndef MAVREK_TOOL_VERSION
#error "the build gives the tool the project's version"
#endif

namespace {

using namespace mavrek::tool;

const char *unit_name(int unit) {
    // A number outside these cases still gives a string, so the result can go straight into a %s
    // or the JSON.
    switch (unit) {
    case MAVREK_UNIT_MAIN: return "main";
    case MAVREK_UNIT_TRACKER: return "tracker";
    case MAVREK_UNIT_UNDO: return "undo";
    }
    return "unknown";
}

const char *const EXIT_STATUS_HELP =
    "Exit status:\n"
    "  0  success (check: the heap is sound)\n"
    "  1  damage found; the file refused (missing, unreadable, not a database,\n"
    "     creation never finished, address range taken); create, repair, copy\n"
    "     or apply failed; a picture refused or not written\n"
    "  2  bad usage: unknown command or option, missing or extra argument,\n"
    "     bad option value\n"
    "\n"
    "See mavrek(1) for more.";

// "mavrek: WHAT", then where to read how the tool is used.
int usage_error(const std::string &what, const std::string &command) {
    // For the command "create" the second line ends in 'mavrek create --help'. The temporary
    // string behind c_str() lives until the whole fprintf call is done.
    std::fprintf(stderr, "mavrek: %s\nRun 'mavrek%s --help' for usage.\n", what.c_str(),
                 command.empty() ? "" : (" " + command).c_str());
    return EXIT_USAGE;
}

// The first argument that is not an option: the command's name.  Options
// before it are the tool's own, and none of them takes a value.
const char *command_word(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // After "--" the next argument is the command even if it starts with a dash; with nothing
        // after it there is no command.
        if (a == "--") return i + 1 < argc ? argv[i + 1] : nullptr;
        // A lone "-" is not taken for an option, so it is returned as the command word.
        if (a.size() > 1 && a[0] == '-') continue;
        // This is argv's own pointer, not a copy. run() depends on that when it compares pointers
        // to find where the command stands.
        return argv[i];
    }
    return nullptr;
}

// The parser's message in the tool's form: lower case, after the command
// that was being read.
std::string parse_message(const CLI::ParseError &e, const std::string &command) {
    std::string m = e.what();
    // "--size: 1 required N missing": an option given without its value.
    if (dynamic_cast<const CLI::ArgumentMismatch *>(&e) != nullptr && !m.empty() && m[0] == '-' &&
        m.find(':') != std::string::npos && m.find("missing") != std::string::npos) {
        // Keeps the option's name and replaces everything from the first colon on, giving "--size:
        // a value is required".
        m = m.substr(0, m.find(':')) + ": a value is required";
    }
    // isupper and islower are undefined for negative char values, hence the casts. The space
    // stands in for an empty message.
    const auto first = static_cast<unsigned char>(m.empty() ? ' ' : m[0]);
    // The second letter must be lower case, so "The" becomes "the" while a name in capitals such
    // as FILE stays as it is.
    if (m.size() > 1 && std::isupper(first) && std::islower(static_cast<unsigned char>(m[1]))) {
        m[0] = static_cast<char>(std::tolower(first));
    }
    return command.empty() ? m : command + ": " + m;
}

int run(int argc, char **argv) {
    // Before any library call: no library message may reach the terminal
    // in the middle of the output.
    library_trace();
    // What an inspection maps and what create makes come from the file and
    // the command line alone.
    unsetenv("DB_HUGETLB");
    unsetenv("KESDB_INIT_SIZE");

    CLI::App app{"Inspects mavrek database files without changing them, creates new ones and repairs damaged ones.",
                 "mavrek"};
    app.get_formatter()->label("SUBCOMMAND", "COMMAND");
    // Exactly one command per run, which is why the commands below can share variables such as
    // `file` and `picture`.
    app.require_subcommand(1);
    // Lets the tool's own options follow the command, as in "mavrek info FILE --json". CLI11
    // copies this setting and the option defaults into a subcommand when it is created, so both
    // have to be set before the first add_subcommand.
    app.fallthrough();
    // An option given twice takes its last value, as in most tools.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.set_version_flag("--version",
                         std::string("mavrek ") + MAVREK_TOOL_VERSION + ", database format " +
                             std::to_string(mavrek_get_db_max_version()),
                         "Print the version and exit");
    // The parser keeps references to these variables and to the ones bound below and writes them
    // during parse, so they have to stay in scope until then.
    bool as_json = false;
    bool verbose = false;
    app.add_flag("--json", as_json, "Write the result as JSON on standard output");
    app.add_flag("-v,--verbose", verbose, "Show every library message on standard error, not only warnings and errors");

    std::string file;
    auto file_argument = [&](CLI::App *sub, const char *what) {
        // The empty type name keeps the help from printing a type after the argument's name.
        sub->add_option("FILE", file, what)->required()->type_name("");
    };

    CLI::App *info = app.add_subcommand("info", "Header, sizes, segments, top, dv, bins, statistics, tracker and undo-log records");
    file_argument(info, "The database file");

    CLI::App *check = app.add_subcommand("check", "Check the whole heap and report every violation found");
    file_argument(check, "The database file");

    walk_options walk_opts;
    CLI::App *walk = app.add_subcommand("walk", "List the in-use blocks");
    file_argument(walk, "The database file");
    // No variable is bound to the option. walk_opts.min_size is handed to the check instead,
    // together with the accepted range; the numeric options below work the same way.
    walk->add_option("--min-size", "Only blocks whose chunk has at least N bytes (K, M, G, T: binary units)")
        ->type_name("N")
        ->check(size_value(walk_opts.min_size, 0, UINT64_MAX));
    walk->add_option("--limit", "Show at most N blocks (default 0: all)")
        ->type_name("N")
        ->check(count_value(walk_opts.limit));

    // The picture options of map, leaks and tracker.
    picture_options picture;
    auto picture_output = [&](CLI::App *sub, const char *what) {
        // `what` is the first half of the help sentence and " as SVG" follows it directly, which
        // is why callers that need a comma end their text with one.
        sub->add_option("-o,--output", picture.output,
                        std::string(what) + " as SVG (never over a file unless --force)")
            ->type_name("SVG");
        sub->add_flag("--force", picture.force, "Replace an existing file at the picture's place");
    };
    auto max_shapes = [&](CLI::App *sub) {
        // A limit below 100 is a usage error, caught during the parse before any command runs.
        sub->add_option("--max-shapes",
                        "At most N shapes in the picture, 100 or more (default 20000): beyond, neighbours merge")
            ->type_name("N")
            ->check(count_value(picture.max_shapes, 100, UINT64_MAX));
    };

    double budget = 60.0;
    CLI::App *leaks = app.add_subcommand("leaks", "List the blocks to which no word of the heap points");
    file_argument(leaks, "The database file");
    leaks->add_option("--budget", "Processor seconds the scan may take, 0.001 to 86400 (default 60)")
        ->type_name("SECONDS")
        ->check(seconds_value(budget, 0.001, 86400));
    picture_output(leaks, "Also draw where in the region they lie, by size,");
    max_shapes(leaks);

    // Its value counts only if --record was given; the dispatch below tests the option's count
    // instead of reserving a number for "not given".
    uint64_t record = 0;
    CLI::App *tracker = app.add_subcommand("tracker", "The call-site tracker's entries, by bytes");
    file_argument(tracker, "The database file");
    CLI::Option *record_opt =
        tracker->add_option("--record", "Address of the tracker record (default: search the heap)")
            ->type_name("ADDRESS")
            ->check(address_value(record, 1));
    picture_output(tracker, "Also draw the call sites holding the most bytes, a bar chart,");

    CLI::App *map = app.add_subcommand(
        "map", "Draw the region as SVG: segments, in-use and free chunks, the top, the tracker's records");
    file_argument(map, "The database file");
    picture_output(map, "Where the picture goes,");
    // Has to follow picture_output, which adds the option. leaks and tracker leave it optional;
    // map makes its own copy of it mandatory.
    map->get_option("--output")->required();
    map->add_option("--by", "Colour blocks by chunk size (size, the default) or by call site (site: needs a tracker that counts)")
        ->type_name("size|site")
        ->check(CLI::Validator(
            [&](std::string &text) -> std::string {
                // CLI11 reads an empty string from a validator as success and any other text as
                // the error to show.
                if (text != "size" && text != "site") return "'" + text + "' is not size or site";
                // The choice is stored as a side effect of the check, since --by has no variable
                // of its own. Without the option by_site keeps its initial value.
                picture.by_site = text == "site";
                return {};
            },
            ""));
    max_shapes(map);

    CLI::App *stats = app.add_subcommand("stats", "Statistics and fragmentation figures");
    file_argument(stats, "The database file");

    // 1 << 20 is 1048576 bytes, the 1M that the help gives as the default.
    uint64_t size = 1 << 20;
    // 0 stands for "no address given"; the range test after the parse then uses
    // CREATE_DEFAULT_ADDRESS.
    uint64_t address = 0;
    CLI::App *create = app.add_subcommand("create", "Create a new empty database (refuses an existing file)");
    file_argument(create, "The database file to create");
    CLI::Option *size_opt =
        create
            ->add_option("--size",
                         "Size of the new region, 4K or more, in whole pages (K, M, G, T: binary units; default 1M)")
            ->type_name("N")
            ->check(size_value(size, CREATE_MIN_SIZE, USER_SPACE_END));
    create->add_option("--address", "Base address of the region, a multiple of 4096 (default 0x40000000)")
        ->type_name("ADDRESS")
        ->check(address_value(address, 4096));

    repair_options repair_opts;
    CLI::App *repair = app.add_subcommand(
        "repair", "Repair a database whose last user died inside a heap call, on a copy (FILE.repaired) unless told");
    file_argument(repair, "The database file");
    CLI::Option *output_opt =
        repair
            ->add_option("--output", repair_opts.output,
                         "Where the repaired copy goes (default FILE.repaired; never over a file unless --force)")
            ->type_name("COPY");
    CLI::Option *force_opt =
        repair->add_flag("--force", repair_opts.force, "Replace an existing file at the copy's place");
    // excludes() takes the other two options by pointer, so they have to be added first. Either of
    // them together with --in-place is a usage error, as there is then no copy to place.
    repair->add_flag("--in-place", repair_opts.in_place, "Repair the file itself")
        ->excludes(output_opt)
        ->excludes(force_opt);

    std::string copy_target;
    bool compact = false;
    CLI::App *copy = app.add_subcommand(
        "copy", "Copy a database that programs may be using, as one moment of it had it, and check the copy");
    file_argument(copy, "The database file");
    // Positional arguments are filled in the order they are added: in "copy A B", A is FILE and B
    // is COPY.
    copy->add_option("COPY", copy_target, "The copy's path (must not exist)")->required()->type_name("");
    copy->add_flag("--compact", compact, "Trim the copy's top: its file ends with the heap's last chunk");
    std::string since;
    copy->add_option("--since", since, "Write COPY as the delta from this earlier copy (for mavrek apply)")
        ->type_name("BASE");

    std::string delta_path, apply_output;
    CLI::App *apply = app.add_subcommand("apply", "Apply a delta to the copy it was made against, into a new file");
    file_argument(apply, "The earlier copy the delta was made against");
    // Third in line after FILE and before OUTPUT, so changing the order of these calls changes the
    // command line users type.
    apply->add_option("DELTA", delta_path, "The delta (mavrek copy --since)")->required()->type_name("");
    apply->add_option("OUTPUT", apply_output, "The new copy's path (must not exist)")->required()->type_name("");

    // Set last, so that only the tool's own help carries them.
    for (CLI::App *sub : app.get_subcommands({})) sub->group("Commands");
    app.footer(EXIT_STATUS_HELP);

    // The parser would call an unknown command or option before the command
    // an extra argument, and then ask for a command.
    const char *word = command_word(argc, argv);
    // Comparing pointers with `word` stops the loop at the command itself, and what follows is
    // left to the parser. Without a command, every argument up to "--" is looked at.
    for (int i = 1; i < argc && argv[i] != word && std::string(argv[i]) != "--"; ++i) {
        const std::string a = argv[i];
        bool known = true;
        if (a.rfind("--", 0) == 0) {
            // "--json=x" is looked up as "--json". Without an equals sign find gives npos, and
            // substr then takes the whole argument.
            known = app.get_option_no_throw(a.substr(0, a.find('='))) != nullptr;
        } else {
            for (std::size_t k = 1; k < a.size(); ++k) {  // -v, or short flags together: -hv
                known = known && app.get_option_no_throw(std::string{'-', a[k]}) != nullptr;
            }
        }
        if (!known) return usage_error("unknown option '" + a + "'", "");
    }
    if (word != nullptr) {
        // With a filter argument, even an empty one, this returns every defined subcommand; the
        // call without arguments in the handler below returns only those the parse has reached.
        const std::vector<CLI::App *> all = app.get_subcommands({});
        if (std::none_of(all.begin(), all.end(), [&](CLI::App *sub) { return sub->check_name(word); })) {
            return usage_error("unknown command '" + std::string(word) + "'", "");
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {
        // CLI::Success derives from CLI::ParseError, so this handler has to stand first; otherwise
        // --help would end as a usage error.
        return app.exit(e);  // --help or --version, on standard output
    } catch (const CLI::ParseError &e) {
        const std::vector<CLI::App *> chosen = app.get_subcommands();
        // Nothing was chosen and something required is missing, as after a bare "mavrek --json":
        // what is missing is the command.
        if (chosen.empty() && dynamic_cast<const CLI::RequiredError *>(&e) != nullptr) {
            return usage_error("a command is required", "");
        }
        // A command reached before the error is named in the message, and the hint then points to
        // that command's own help.
        const std::string command = chosen.empty() ? "" : chosen.front()->get_name();
        return usage_error(parse_message(e, command), command);
    }
    // The region's end depends on two options that may come in either order, so it can be tested
    // only after the whole line is parsed.
    if (create->parsed()) {
        const uint64_t base = address != 0 ? address : CREATE_DEFAULT_ADDRESS;
        // Compares with the room left above base instead of adding the two. With base 0x40000000,
        // which is 1 GiB, the largest size that passes is 128 TiB minus 1 GiB, although the range
        // of --size alone goes up to USER_SPACE_END.
        if (size > USER_SPACE_END - base) {
            char from[24];
            std::snprintf(from, sizeof from, "0x%" PRIx64, base);
            return usage_error("create: " + size_opt->get_name() + ": " + size_text(size) + " from " + from +
                                   " ends past the user address space",
                               "create");
        }
    }

    json doc;
    // Starts as a failure, so a command added to the parser but not to this chain cannot report
    // success.
    int status = EXIT_REFUSED;
    if (info->parsed()) {
        status = cmd_info(file, doc);
    } else if (check->parsed()) {
        status = cmd_check(file, doc);
    } else if (walk->parsed()) {
        status = cmd_walk(file, walk_opts, doc);
    } else if (leaks->parsed()) {
        status = cmd_leaks(file, budget, picture, doc);
    } else if (tracker->parsed()) {
        // A null pointer tells the command that no address was given, and it then searches the
        // heap for the record.
        status = cmd_tracker(file, record_opt->count() > 0 ? &record : nullptr, picture, doc);
    } else if (map->parsed()) {
        status = cmd_map(file, picture, doc);
    } else if (stats->parsed()) {
        status = cmd_stats(file, doc);
    } else if (create->parsed()) {
        // Passes `address` as given, so 0 still means "none" there; the base computed above serves
        // the range test alone.
        status = cmd_create(file, size, address, doc);
    } else if (repair->parsed()) {
        status = cmd_repair(file, repair_opts, doc);
    } else if (copy->parsed()) {
        status = cmd_copy(file, copy_target, compact, since, doc);
    } else if (apply->parsed()) {
        status = cmd_apply(file, delta_path, apply_output, doc);
    }

    // Fetched after the command has run, so it covers the messages of the whole run, those of a
    // refused open included.
    const auto &messages = library_trace().messages();
    if (as_json) {
        json trace = json::array();
        for (const trace_message &m : messages) {
            trace.push_back({{"unit", unit_name(m.unit)}, {"index", m.index}, {"level", m.level}, {"text", m.text}});
        }
        // The JSON carries messages of every level, whatever --verbose says; only the text form
        // filters them.
        doc["trace"] = trace;
        // Paths and library texts may hold bytes that are not UTF-8. The replace handler writes
        // U+FFFD for them, where the default one would throw and lose the whole result.
        std::printf("%s\n", doc.dump(2, ' ', false, json::error_handler_t::replace).c_str());
    } else {
        print_text(doc);
        for (const trace_message &m : messages) {
            // Lower levels are graver, so 4 and below are the warnings and errors; a message of
            // level 6 appears only with -v. They go to standard error, apart from the result on
            // standard output.
            if (verbose || m.level <= 4) {
                std::fprintf(stderr, "mavrek: library %s message %d (level %d): %s\n", unit_name(m.unit), m.index,
                             m.level, m.text.c_str());
            }
        }
    }
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    // Covers what the calls in run() may throw outside its own parse handlers, such as a failed
    // allocation. The status is then the same as for a refused file, with the reason on standard
    // error.
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "mavrek: %s\n", e.what());
        return EXIT_REFUSED;
    }
}
