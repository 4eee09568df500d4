// Overflow path service.
//
// Contract as the library relies on it: overflow_path_lookup(name, buffer,
// size) is given a database file's base name and a buffer of `size` bytes.
// When an overflow location is configured it writes the overflow file's
// NUL-terminated path into the buffer and returns the buffer; otherwise it
// returns null and leaves the buffer alone.
//
// Our rule: the location is the directory named by the environment variable
// VELTO_KESDB_HUGETLBFS_OVERFLOW_PATH (unset or empty: none configured), and
// the overflow file is that directory joined with the base name by one '/'.
// A name that is empty, ".", "..", or contains '/', and a path that does not
// fit the buffer, yield null: a shortened path would name another file.
#pragma once

#include <cstddef>

namespace mavrek::platform {

constexpr const char *overflow_path_variable = "VELTO_KESDB_HUGETLBFS_OVERFLOW_PATH";

char *overflow_path_lookup(const char *name, char *buffer, std::size_t size);

}  // namespace mavrek::platform
