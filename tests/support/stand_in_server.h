// A stand-in for the game server: a real process, forked from the test, that
// writes one user file when told over a pipe. Like the server it takes no
// lock, and each write is a read-modify-write of the file as it is at that
// moment, touching only its own lines. It answers each order once done, so
// that a test waits on events, never on time.
#pragma once

#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ini_lines.h"

namespace testing_support {

enum class ServerOp : char {
    SetInPlace = 'S',      // a value rewritten, the file itself rewritten from its start
    SetByRename = 'R',     // a value rewritten into a new file renamed over the old one
    Append = 'A',          // a line added at the end
    RemoveKey = 'K',       // a key's line taken out, in place
    RemoveSection = 'X',   // a section taken out, in place
    RemoveFile = 'U',      // the file removed
    OpenAndHold = 'O',     // the file opened for writing and kept open
    SetThroughHeld = 'W',  // a value rewritten through the file kept open, which is then closed
};

struct ServerOrder {
    ServerOp op = ServerOp::SetInPlace;
    std::string section;
    std::string key;
    std::string value;  // the value set, or the line appended
};

// Whether this process holds a lease on the file `inode` that an opener is
// breaking: the opener's open waits until the lease goes.
inline bool OwnLeaseBreaking(ino_t inode) {
    std::ifstream locks("/proc/locks");
    const std::string pid = std::to_string(::getpid());
    const std::string ending = ":" + std::to_string(inode);
    std::string line;
    while (std::getline(locks, line)) {
        // "1: LEASE  BREAKING  UNLCK 602 fe:00:10954604 0 EOF"
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) {
            w.push_back(word);
        }
        if (w.size() >= 6 && w[1] == "LEASE" && w[2] == "BREAKING" && w[4] == pid && w[5].ends_with(ending)) {
            return true;
        }
    }
    return false;
}

class StandInServer {
public:
    // `scratch` holds the server's own new files: beside Users, on its file system.
    StandInServer(std::filesystem::path file, std::filesystem::path scratch)
        : file_(std::move(file)), scratch_(std::move(scratch)) {
        int orders[2];
        int answers[2];
        if (::pipe2(orders, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        pid_ = ::fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            ::close(orders[1]);
            ::close(answers[0]);
            Serve(orders[0], answers[1]);
        }
        ::close(orders[0]);
        ::close(answers[1]);
        orders_ = orders[1];
        answers_ = answers[0];
    }
    StandInServer(const StandInServer&) = delete;
    StandInServer& operator=(const StandInServer&) = delete;
    ~StandInServer() {
        ::close(orders_);
        ::close(answers_);
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    // Has the server carry out `order`, and waits until it has: true when it could.
    [[nodiscard]] bool Do(const ServerOrder& order) {
        Send(order);
        return Await();
    }

    enum class Progress { Done, Failed, Blocked };

    // Sends `order` and returns once the server has answered, or once its
    // open of the file `inode` waits on this process's lease. /proc/locks
    // gives no event: it is looked at again whenever the wait for the answer
    // lapses, and which of the two happens first decides, not how long
    // either takes. Blocked leaves the answer pending.
    [[nodiscard]] Progress DoUntilBlocked(const ServerOrder& order, ino_t inode) {
        Send(order);
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < giveUp) {
            pollfd answer{answers_, POLLIN, 0};
            if (::poll(&answer, 1, 1) > 0) {
                return Await() ? Progress::Done : Progress::Failed;
            }
            if (OwnLeaseBreaking(inode)) {
                blockedOn_ = inode;
                return Progress::Blocked;
            }
        }
        return Progress::Failed;
    }

    [[nodiscard]] bool Pending() const { return pending_; }

    // The answer to the order still pending, waited for; nothing while its
    // open still waits on this process's lease, which only the save this
    // process is running can end.
    [[nodiscard]] std::optional<bool> SettleUnlessBlocked() {
        if (!pending_ || (blockedOn_ && OwnLeaseBreaking(*blockedOn_))) {
            return std::nullopt;
        }
        return Await();
    }

private:
    void Send(const ServerOrder& order) {
        // Fields apart by US, the order ended by NUL: values hold neither.
        const std::string text = std::string(1, static_cast<char>(order.op)) + order.section + '\x1f' + order.key +
                                 '\x1f' + order.value + std::string(1, '\0');
        if (::write(orders_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("the stand-in server takes no orders");
        }
        pending_ = true;
        blockedOn_.reset();
    }

    bool Await() {
        char answer = 0;
        const bool got = ::read(answers_, &answer, 1) == 1;
        pending_ = false;
        blockedOn_.reset();
        return got && answer == '+';
    }

    [[noreturn]] void Serve(int orders, int answers) {
        int held = -1;
        std::string pending;
        for (;;) {
            char c = 0;
            if (::read(orders, &c, 1) != 1) {
                ::_exit(0);
            }
            if (c != '\0') {
                pending += c;
                continue;
            }
            ServerOrder order;
            order.op = static_cast<ServerOp>(pending.front());
            const std::size_t first = pending.find('\x1f');
            const std::size_t second = pending.find('\x1f', first + 1);
            order.section = pending.substr(1, first - 1);
            order.key = pending.substr(first + 1, second - first - 1);
            order.value = pending.substr(second + 1);
            pending.clear();
            const char answer = Carry(order, held) ? '+' : '-';
            if (::write(answers, &answer, 1) != 1) {
                ::_exit(1);
            }
        }
    }

    static bool ReadAll(int fd, std::string& bytes) {
        bytes.clear();
        char buffer[65536];
        ssize_t got = 0;
        while ((got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()))) > 0) {
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        return got == 0;
    }

    static bool WriteAll(int fd, const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t put = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            if (put <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(put);
        }
        return ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
    }

    static std::string Edited(const std::string& bytes, const ServerOrder& order) {
        switch (order.op) {
            case ServerOp::RemoveKey: return ini::RemoveKey(bytes, order.section, order.key);
            case ServerOp::RemoveSection: return ini::RemoveSection(bytes, order.section);
            default: return ini::SetValue(bytes, order.section, order.key, order.value);
        }
    }

    // The file as it is now, edited and written back where it is.
    static bool RewriteThrough(int fd, const ServerOrder& order) {
        std::string bytes;
        return fd >= 0 && ReadAll(fd, bytes) && WriteAll(fd, Edited(bytes, order));
    }

    bool Carry(const ServerOrder& order, int& held) {
        const std::string path = file_.string();
        switch (order.op) {
            case ServerOp::SetInPlace:
            case ServerOp::RemoveKey:
            case ServerOp::RemoveSection: {
                const int fd = ::open(path.c_str(), O_RDWR);
                const bool ok = RewriteThrough(fd, order);
                ::close(fd);
                return ok;
            }
            case ServerOp::SetByRename: {
                const int in = ::open(path.c_str(), O_RDONLY);
                std::string bytes;
                const bool read = in >= 0 && ReadAll(in, bytes);
                ::close(in);
                const std::string temp = (scratch_ / "server-new.ini").string();
                const int out = ::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
                const bool written = read && out >= 0 && WriteAll(out, Edited(bytes, order));
                ::close(out);
                return written && ::rename(temp.c_str(), path.c_str()) == 0;
            }
            case ServerOp::Append: {
                const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
                const bool ok = fd >= 0 && ::write(fd, order.value.data(), order.value.size()) ==
                                               static_cast<ssize_t>(order.value.size());
                ::close(fd);
                return ok;
            }
            case ServerOp::RemoveFile:
                return ::unlink(path.c_str()) == 0;
            case ServerOp::OpenAndHold:
                held = ::open(path.c_str(), O_RDWR);
                return held >= 0;
            case ServerOp::SetThroughHeld: {
                const bool ok = RewriteThrough(held, order);
                ::close(held);
                held = -1;
                return ok;
            }
        }
        return false;
    }

    std::filesystem::path file_;
    std::filesystem::path scratch_;
    pid_t pid_ = -1;
    int orders_ = -1;
    int answers_ = -1;
    bool pending_ = false;
    std::optional<ino_t> blockedOn_;  // the file whose lease the pending order's open waits on
};

}  // namespace testing_support

#endif
