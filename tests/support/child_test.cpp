/*
 * Starts one test of a program in a fresh process with posix_spawn and a --gtest_filter argument,
 * hands it the given variables plus any of a fixed set the parent has, and waits for its wait
 * status. ChildParameter reads such a variable back in the child.
 */
#include "support/child_test.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace test_support {

int RunChildTest(const std::string& test, const std::vector<std::string>& environment, const std::string& program) {
    const std::string path = program.empty() ? std::filesystem::read_symlink("/proc/self/exe").string() : program;
    const std::string filter = "--gtest_filter=" + test;
    std::vector<char*> argv{const_cast<char*>(path.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    std::vector<std::string> variables = environment;
    // The sanitizers' settings, the scratch location and the folder of the parent's process log
    // reach the child as well.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR",
                             "SDK_TEST_PROCESS_LOG_FOLDER"}) {
        if (const char* value = std::getenv(name)) variables.push_back(std::string(name) + "=" + value);
    }
    std::vector<char*> envp;
    // envp points into the strings of variables, which must stay alive until posix_spawn returns.
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_t child = -1;
    if (posix_spawn(&child, path.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    pid_t done;
    // A wait cut short by a signal is retried; any other failure yields -1.
    do {
        done = waitpid(child, &status, 0);
    } while (done < 0 && errno == EINTR);
    return done == child ? status : -1;
}

const char* ChildParameter(const char* name) { return std::getenv(name); }

} // namespace test_support
