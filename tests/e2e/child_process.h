// Processes the end-to-end tests start: the X server, the program under test
// and the short-lived xdotool and ImageMagick commands.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

// Changes to the test's own environment: a value sets, nullopt removes.
using EnvironmentChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The full path of `name` on PATH, or empty.
[[nodiscard]] std::filesystem::path FindOnPath(const std::string& name);

// "exited 0", "killed by signal 11", ...
[[nodiscard]] std::string DescribeStatus(int waitStatus);

// `root` and every process that descends from it now, from /proc: the
// process a test started may be a launcher whose child draws the windows.
[[nodiscard]] std::vector<pid_t> ProcessTree(pid_t root);

// A started process. The destructor ends it (TERM, then KILL) if it still
// runs, so that a failing test leaves nothing behind.
class ChildProcess {
public:
    struct Options {
        EnvironmentChanges environment;
        std::filesystem::path log;  // stdout and stderr; /dev/null when empty
        int passedFd = -1;          // becomes fd 3 of the child
    };

    ChildProcess(const std::vector<std::string>& argv, const Options& options);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    [[nodiscard]] pid_t Pid() const { return pid_; }
    [[nodiscard]] bool Running();
    // The wait status, or nullopt if still running after `timeout`.
    std::optional<int> WaitForExit(std::chrono::milliseconds timeout);
    void Stop();

private:
    bool Reap(int flags);

    pid_t pid_ = -1;
    std::optional<int> status_;
};

struct CommandResult {
    int status = -1;  // wait status
    std::string out;
    std::string err;
    bool timedOut = false;

    [[nodiscard]] bool Succeeded() const;
};

// Runs a command to its end, collecting its output; one that overruns
// `timeout` is killed.
CommandResult RunCommand(const std::vector<std::string>& argv, const EnvironmentChanges& environment,
                         std::chrono::milliseconds timeout);

}  // namespace e2e
