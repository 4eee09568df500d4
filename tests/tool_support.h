// Running the mavrek tool (or another program) in a child process, with
// its standard output and error in files of a test's directory, and its
// JSON parsed: for the tests that drive the built tool.
#pragma once

#ifdef MAVREK_TOOL

#include <fcntl.h>
#include <sys/personality.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support.h"

namespace mavrek::test {

using json = nlohmann::json;

inline std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct run_result {
    int status = -1;      // exit status, -1 when the tool did not exit normally
    int signal = 0;       // the signal that ended it
    std::string out, err;
    json doc;             // stdout parsed, when it was JSON
    bool parsed = false;
};

// Runs `program` with `args`; `no_aslr` runs it with address-space layout
// randomisation off, so that its own mappings sit at known addresses.
// `user`, when not 0, is the user (and group) it runs as.
inline run_result run_program(const temp_dir &dir, const char *program, const std::vector<std::string> &args,
                              bool no_aslr = false, uid_t user = 0) {
    const std::string out = dir.file("tool.out"), err = dir.file("tool.err");
    // Another user may not reach the build tree (a checkout in root's home,
    // mode 0700): it runs a copy in the test's directory, with a copy of the
    // library beside it that the loader is told of.
    std::string path = program;
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0) env.emplace_back(*e);
    }
    if (user != 0) {
        path = dir.file(std::filesystem::path(program).filename().string());
        std::filesystem::copy_file(program, path, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(MAVREK_TOOL_LIBRARY, dir.file(std::filesystem::path(MAVREK_TOOL_LIBRARY).filename().string()),
                                   std::filesystem::copy_options::overwrite_existing);
        env.push_back("LD_LIBRARY_PATH=" + dir.path().string());
    }
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0) _exit(127);
        dup2(o, 1);
        dup2(e, 2);
        if (no_aslr && personality(ADDR_NO_RANDOMIZE) == -1) _exit(126);
        if (user != 0 && (setresgid(user, user, user) != 0 || setresuid(user, user, user) != 0)) _exit(125);
        std::vector<char *> argv{const_cast<char *>(path.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run_result r;
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    r.out = slurp(out);
    r.err = slurp(err);
    if (json::accept(r.out)) {
        r.doc = json::parse(r.out);
        r.parsed = true;
    }
    return r;
}

// The tool with `args`, as run_program runs it.
inline run_result run_tool(const temp_dir &dir, const std::vector<std::string> &args, bool no_aslr = false,
                           uid_t user = 0) {
    return run_program(dir, MAVREK_TOOL, args, no_aslr, user);
}

}  // namespace mavrek::test

#endif  // MAVREK_TOOL
