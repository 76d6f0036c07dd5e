// Another writer's lock of a user file, as another copy of the tool takes it,
// held by a child process until Release(): every save of that file waits
// for it meanwhile, however fast the machine is.
#pragma once

#ifdef _WIN32

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"
#include "windows_child.h"

namespace testing_support {

// Windows has no fork: the core tests' writer, copied beside the test
// programs, holds the byte-range lock every copy of the tool takes.
class HeldLock {
public:
    // Returns once the child holds the lock, or has failed to take it.
    explicit HeldLock(const std::filesystem::path& file) {
        child_.emplace(users::platform::ExecutableFolder() / "test_writer.exe",
                       std::vector<std::wstring>{L"lock", file.wstring()});
        std::string said;
        // A minute at most: a guard against a child that never answers.
        held_ = child_->ReadSome(said, std::chrono::minutes(1)) && said == "+";
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    ~HeldLock() { Release(); }

    [[nodiscard]] bool Held() const { return held_; }

    // Returns once the child is gone, and its lock with it: the end of its
    // standard input lets it go (one that has not ended within a minute is
    // killed as the child is let go).
    void Release() {
        if (child_) {
            child_->CloseInput();
            static_cast<void>(child_->WaitForEnd(std::chrono::minutes(1)));
            child_.reset();
        }
        held_ = false;
    }

private:
    std::optional<WindowsChild> child_;
    bool held_ = false;
};

}  // namespace testing_support

#else

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace testing_support {

class HeldLock {
public:
    // Returns once the child holds the lock, or has failed to take it.
    explicit HeldLock(const std::filesystem::path& file) {
        // Close-on-exec: a program the test starts later must not keep the
        // release pipe open, or the lock would outlive Release().
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            return;
        }
        if (::pipe2(release_, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            release_[0] = release_[1] = -1;
            return;
        }
        const std::string name = file.string();
        child_ = ::fork();
        if (child_ == 0) {
            // Only calls that are safe in the child of a threaded process.
            ::close(ready[0]);
            ::close(release_[1]);
            const int fd = ::open(name.c_str(), O_RDONLY);
            const char said = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? '1' : '0';
            (void)!::write(ready[1], &said, 1);
            // Until the test closes its end; a minute at most, so that a save
            // that holds up the test's own thread ends it rather than hangs it.
            pollfd wait{release_[0], POLLIN, 0};
            (void)::poll(&wait, 1, 60000);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release_[0]);
        release_[0] = -1;
        char said = '0';
        if (child_ > 0 && ::read(ready[0], &said, 1) == 1) {
            held_ = said == '1';
        }
        ::close(ready[0]);
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    ~HeldLock() { Release(); }

    [[nodiscard]] bool Held() const { return held_; }

    // Returns once the child is gone, and its lock with it.
    void Release() {
        if (release_[1] >= 0) {
            ::close(release_[1]);
            release_[1] = -1;
        }
        if (child_ > 0) {
            int status = 0;
            ::waitpid(child_, &status, 0);
            child_ = -1;
        }
        held_ = false;
    }

private:
    pid_t child_ = -1;
    int release_[2] = {-1, -1};
    bool held_ = false;
};

}  // namespace testing_support

#endif
