// users_admin_cli run as a real process, and what it gave.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"

namespace testing_support {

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

}  // namespace testing_support
