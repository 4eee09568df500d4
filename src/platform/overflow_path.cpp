/*
 * Builds an overflow file's path from a directory in the environment, read afresh at each call,
 * and a base name; no file is touched. The checks and a measuring pass come first, so the caller's
 * buffer is written only once the whole path is known to fit.
 */
#include "platform/overflow_path.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mavrek::platform {

char *overflow_path_lookup(const char *name, char *buffer, std::size_t size) {
    const char *dir = std::getenv(overflow_path_variable);
    // The empty test also protects the look at the last character below, which needs a length of
    // at least 1.
    if (dir == nullptr || *dir == '\0' || name == nullptr) return nullptr;
    if (*name == '\0' || std::strchr(name, '/') != nullptr || std::strcmp(name, ".") == 0 ||
        std::strcmp(name, "..") == 0) {
        return nullptr;
    }
    const std::size_t d = std::strlen(dir);
    // A slash already ending the directory is reused: "/huge" and "/huge/" both give "/huge/a.db"
    // for the name "a.db".
    const char *sep = dir[d - 1] == '/' ? "" : "/";
    // With a null buffer and size 0, snprintf writes nothing and returns the length the path would
    // have.
    const int n = std::snprintf(nullptr, 0, "%s%s%s", dir, sep, name);
    // That length leaves out the terminating NUL, so equality is already too long: "/huge/a.db"
    // has 10 characters and needs a size of 11. A size of 0 yields null here too.
    if (n < 0 || static_cast<std::size_t>(n) >= size) return nullptr;
    std::snprintf(buffer, size, "%s%s%s", dir, sep, name);
    return buffer;
}

}  // namespace mavrek::platform
