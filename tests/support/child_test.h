// Runs one test of the running test program in a fresh process of its own, for behaviour that
// shows only at process level (exit, crash, another user). The child is a new program image,
// not a fork, so it starts without the threads the library may already run in the parent.
#pragma once

#include <string>
#include <vector>

namespace test_support {

// Starts program (empty: this program) with --gtest_filter=test and only the environment
// variables in environment ("NAME=value"), waits for it and returns its wait status, or -1 when
// it could not be started.
int RunChildTest(const std::string& test, const std::vector<std::string>& environment,
                 const std::string& program = std::string());

// The value of the variable name when this process runs as such a child, else null.
const char* ChildParameter(const char* name);

} // namespace test_support
