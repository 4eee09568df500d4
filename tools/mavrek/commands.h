// The subcommands of the mavrek tool.  Each fills a JSON document (the
// output of --json, and the source of the text output) and returns the
// exit status: EXIT_DONE or EXIT_REFUSED.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "mavrek_inspect.h"

namespace mavrek::tool {

using json = nlohmann::ordered_json;

// The exit statuses, as --help, the manual page and the README list them.
enum exit_status : int {
    EXIT_DONE = 0,     // success (check: the heap is sound)
    EXIT_REFUSED = 1,  // damage found, the file refused or unreadable, create or repair failed
    EXIT_USAGE = 2,    // unknown command or option, missing or extra argument, bad option value
};

// Where create puts a database unless told.
constexpr uint64_t CREATE_DEFAULT_ADDRESS = 0x40000000;
// The smallest region create makes: the header page, which holds the heap
// state and a little room besides.
constexpr uint64_t CREATE_MIN_SIZE = heap::REGION_HEADER_PAGE;

struct walk_options {
    uint64_t min_size = 0;
    uint64_t limit = 0;  // 0: every block
};

int cmd_info(const std::string &path, json &doc);
int cmd_check(const std::string &path, json &doc);
int cmd_walk(const std::string &path, const walk_options &o, json &doc);
// Where a command's picture goes: "" for none (map always draws one).
struct picture_options {
    std::string output;
    bool force = false;           // a file already at the output is replaced
    bool by_site = false;         // map: blocks coloured by call site, not by size
    uint64_t max_shapes = 20000;  // map and leaks: more shapes than this merge
};
// The call sites the tracker picture gives a bar each.
constexpr std::size_t PICTURE_TOP_SITES = 20;

int cmd_leaks(const std::string &path, double budget_seconds, const picture_options &p, json &doc);
int cmd_tracker(const std::string &path, const uint64_t *record, const picture_options &p, json &doc);
// Draws the region (picture.h) into p.output.
int cmd_map(const std::string &path, const picture_options &p, json &doc);
int cmd_stats(const std::string &path, json &doc);
int cmd_create(const std::string &path, uint64_t size, uint64_t address, json &doc);
struct repair_options {
    std::string output;     // the copy's path; "" for FILE.repaired
    bool force = false;     // a file already at the copy's path is replaced
    bool in_place = false;  // the file itself, no copy
};

// Repairs a copy of the file or, with in_place, the file itself.
int cmd_repair(const std::string &path, const repair_options &o, json &doc);

// A consistent copy of a database that programs may be using, through the
// library's mavrek_copy, with `compact` its top trimmed; with `since` (an
// earlier copy) `target` is the delta from that copy to this one instead.
int cmd_copy(const std::string &path, const std::string &target, bool compact, const std::string &since, json &doc);
// A delta applied to the copy it was made against, into a new file.
int cmd_apply(const std::string &base, const std::string &delta, const std::string &output, json &doc);

// The text form of a command's document, on standard output; an error goes
// to standard error.
void print_text(const json &doc);

}  // namespace mavrek::tool
