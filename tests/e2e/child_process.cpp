#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<std::string> MergedEnvironment(const EnvironmentChanges& changes) {
    std::vector<std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& change : changes) {
            replaced = replaced || change.first == name;
        }
        if (!replaced) {
            merged.push_back(text);
        }
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            merged.push_back(name + "=" + *value);
        }
    }
    return merged;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

struct Redirect {
    int fd;      // in the parent
    int target;  // in the child
};

// Everything is prepared before fork: the child only calls async-signal-safe
// functions.
pid_t Spawn(const std::vector<std::string>& argv, const EnvironmentChanges& changes,
            const std::vector<Redirect>& redirects) {
    if (argv.empty() || redirects.size() > 8) {
        throw std::invalid_argument("no command, or too many redirects");
    }
    fs::path program = argv[0];
    if (program.filename() == program) {
        program = FindOnPath(argv[0]);
        if (program.empty()) {
            throw std::runtime_error(argv[0] + " is not on PATH");
        }
    }
    std::string programText = program.string();
    std::vector<std::string> args = argv;
    std::vector<std::string> env = MergedEnvironment(changes);
    std::vector<char*> argp = Pointers(args);
    std::vector<char*> envp = Pointers(env);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    }
    if (pid == 0) {
        // A test killed by a timeout must not leave its X server or program
        // running.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(125);
        }
        // Lifted above every target first, so that one target cannot clobber
        // another redirect's source.
        int lifted[8];
        for (std::size_t i = 0; i < redirects.size(); ++i) {
            lifted[i] = ::fcntl(redirects[i].fd, F_DUPFD_CLOEXEC, 10);
            if (lifted[i] < 0) {
                ::_exit(126);
            }
        }
        for (std::size_t i = 0; i < redirects.size(); ++i) {
            if (::dup2(lifted[i], redirects[i].target) < 0) {
                ::_exit(126);
            }
        }
        ::execve(programText.c_str(), argp.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

int OpenLog(const fs::path& log) {
    const int fd = log.empty() ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                               : ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::runtime_error("cannot open log " + log.string());
    }
    return fd;
}

}  // namespace

fs::path FindOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        const std::size_t stop = std::min(folders.find(':', start), folders.size());
        const fs::path candidate = fs::path(folders.substr(start, stop - start)) / name;
        if (stop > start && ::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) {
            return candidate;
        }
        start = stop + 1;
    }
    return {};
}

std::string DescribeStatus(int waitStatus) {
    if (WIFEXITED(waitStatus)) {
        return "exited " + std::to_string(WEXITSTATUS(waitStatus));
    }
    if (WIFSIGNALED(waitStatus)) {
        return "killed by signal " + std::to_string(WTERMSIG(waitStatus)) + " (" +
               ::strsignal(WTERMSIG(waitStatus)) + ")";
    }
    return "wait status " + std::to_string(waitStatus);
}

std::vector<pid_t> ProcessTree(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // "pid (command) state ppid ...": the command may hold spaces and
        // parentheses, so the fields are counted from the last ')'.
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        const std::size_t end = text.rfind(')');
        if (end == std::string::npos) {
            continue;  // ended meanwhile
        }
        char state = 0;
        pid_t parent = 0;
        if (std::sscanf(text.c_str() + end + 1, " %c %d", &state, &parent) == 2) {
            children.emplace(parent, static_cast<pid_t>(std::stol(name)));
        }
    }
    std::vector<pid_t> tree = {root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        const auto [first, last] = children.equal_range(tree[i]);
        for (auto it = first; it != last; ++it) {
            tree.push_back(it->second);
        }
    }
    return tree;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options) {
    const int log = OpenLog(options.log);
    std::vector<Redirect> redirects = {{log, 1}, {log, 2}};
    const int nullInput = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    redirects.push_back({nullInput, 0});
    if (options.passedFd >= 0) {
        redirects.push_back({options.passedFd, 3});
    }
    try {
        pid_ = Spawn(argv, options.environment, redirects);
    } catch (...) {
        ::close(log);
        ::close(nullInput);
        throw;
    }
    ::close(log);
    ::close(nullInput);
}

ChildProcess::~ChildProcess() { Stop(); }

bool ChildProcess::Reap(int flags) {
    if (status_) {
        return true;
    }
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &status, flags);
    } while (got < 0 && errno == EINTR);
    if (got == pid_) {
        status_ = status;
        return true;
    }
    return false;
}

bool ChildProcess::Running() { return pid_ > 0 && !Reap(WNOHANG); }

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!Reap(WNOHANG)) {
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

void ChildProcess::Stop() {
    if (pid_ <= 0 || Reap(WNOHANG)) {
        return;
    }
    ::kill(pid_, SIGTERM);
    if (!WaitForExit(std::chrono::seconds(3))) {
        ::kill(pid_, SIGKILL);
        Reap(0);
    }
}

bool CommandResult::Succeeded() const { return !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

CommandResult RunCommand(const std::vector<std::string>& argv, const EnvironmentChanges& environment,
                         std::chrono::milliseconds timeout) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        throw std::runtime_error("pipe2 failed");
    }
    const int nullInput = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = -1;
    try {
        pid = Spawn(argv, environment, {{out[1], 1}, {err[1], 2}, {nullInput, 0}});
    } catch (...) {
        for (int fd : {out[0], out[1], err[0], err[1], nullInput}) {
            ::close(fd);
        }
        throw;
    }
    ::close(out[1]);
    ::close(err[1]);
    ::close(nullInput);

    CommandResult result;
    const auto deadline = Clock::now() + timeout;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            result.timedOut = true;
            break;
        }
        const int ready = ::poll(fds, 2, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char buffer[4096];
                const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
                if (got > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(got));
                } else if (got == 0 || errno != EINTR) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }
    for (const pollfd& p : fds) {
        if (p.fd >= 0) {
            ::close(p.fd);
        }
    }
    if (result.timedOut) {
        ::kill(pid, SIGKILL);
    }
    while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

}  // namespace e2e
