// users_admin_cli run as a real process, and what it gave.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"

namespace testing_support {

// The program under test: the one built beside the tests, or the command
// USERS_ADMIN_CLI_UNDER_TEST names (the Windows build under Wine).
[[nodiscard]] inline std::string CliUnderTest(const char* built) {
    const char* other = std::getenv("USERS_ADMIN_CLI_UNDER_TEST");
    return other != nullptr && *other != '\0' ? other : built;
}

// Whether the program under test is the Windows build: what Windows does
// otherwise (permissions, links, case) is skipped with a message.
[[nodiscard]] inline bool TestingWindowsBuild() {
    const char* other = std::getenv("USERS_ADMIN_CLI_UNDER_TEST");
    return other != nullptr && *other != '\0';
}

struct CliRun {
    int exit = -1;
    std::string out;
    std::string err;
};

// Runs `argv` (the program first) with standard input empty.
[[nodiscard]] inline CliRun RunCli(const std::vector<std::string>& argv,
                                   const e2e::EnvironmentChanges& environment = {}) {
    const e2e::CommandResult result = e2e::RunCommand(argv, environment, std::chrono::seconds(60));
    EXPECT_FALSE(result.timedOut);
    EXPECT_TRUE(WIFEXITED(result.status)) << e2e::DescribeStatus(result.status);
    return {WEXITSTATUS(result.status), result.out, result.err};
}

// Runs `program` on the server folder `server` with `args` after it.
[[nodiscard]] inline CliRun RunCliOn(const std::string& program, const std::filesystem::path& server,
                                     const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program, "--server", server.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCli(argv);
}

}  // namespace testing_support
