// A writer killed at random moments must leave the user file in one of the
// states its writes pass through, never a mix of two or a truncated one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "profile.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FolderListing;
using testing_support::ReadBytes;
using testing_support::TempFolder;
using testing_support::WriteBytes;

// Counter goes in after the last entry of [Generale], ahead of the comment
// that closes the section.
constexpr std::string_view kHead =
    "; Profilo di prova\r\n"
    "[Generale]\r\n"
    "Nome=Aldo\r\n"
    "Password = segreta\r\n"
    "; accessi\r\n"
    "Ultimo=2024-01-01\r\n";
constexpr std::string_view kTail =
    "; fine della sezione\r\n"
    "\r\n"
    "[Personaggio]\r\n"
    "Counter=77\r\n"
    "Classe=Mago\r\n"
    "\r\n"
    "[Banca]\r\n"
    "Oro=1500\r\n";

constexpr int kRounds = 50;

// Only a guard against a writer that never gets going.
constexpr auto kPatience = std::chrono::seconds(20);

// Odd writes are long and even ones short, so that every write changes the
// file's size.
std::string CounterValue(long k) {
    std::string value = std::to_string(k);
    if (k % 2 == 1) {
        value += '-';
        value.resize(200, 'x');
    }
    return value;
}

std::string InitialBytes() { return std::string(kHead) + std::string(kTail); }

std::string BytesAfterWrite(long k) {
    return std::string(kHead) + "Counter=" + CounterValue(k) + "\r\n" + std::string(kTail);
}

// The state (0 for the initial file) among 0..last that `bytes` is.
std::optional<long> StateOf(const std::string& bytes, long last) {
    if (bytes == InitialBytes()) {
        return 0;
    }
    for (long k = 1; k <= last; ++k) {
        if (bytes == BytesAfterWrite(k)) {
            return k;
        }
    }
    return std::nullopt;
}

// A child that rewrites the file for ever and reports each finished write
// with one byte on a pipe. Killed and reaped however the test ends.
class Writer {
public:
    explicit Writer(const fs::path& file) {
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        pid_ = ::fork();
        if (pid_ < 0) {
            ::close(report[0]);
            ::close(report[1]);
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            ::close(report[0]);
            for (long k = 1;; ++k) {
                if (!users::WriteIni("Generale", "Counter", CounterValue(k), file)) {
                    ::_exit(3);
                }
                const char done = 'w';
                if (::write(report[1], &done, 1) != 1) {
                    ::_exit(4);
                }
            }
        }
        ::close(report[1]);
        report_ = report[0];
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer() {
        if (report_ >= 0) {
            ::close(report_);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            Reap();
        }
    }

    // Waits for one report; false if the writer stopped before it.
    bool AwaitFirstWrite() {
        pollfd wait{report_, POLLIN, 0};
        int ready = 0;
        do {
            ready = ::poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count()));
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) {
            return false;
        }
        char done = 0;
        if (ReadReports(&done, 1) != 1) {
            return false;
        }
        reported_ = 1;
        return true;
    }

    // Kills the writer and says how it ended.
    int KillNow() {
        ::kill(pid_, SIGKILL);
        return Reap();
    }

    // All finished writes reported, once the writer is gone.
    long CountReports() {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ReadReports(buffer, sizeof buffer);
            if (got <= 0) {
                return reported_;
            }
            reported_ += got;
        }
    }

private:
    ssize_t ReadReports(char* buffer, std::size_t size) {
        ssize_t got = 0;
        do {
            got = ::read(report_, buffer, size);
        } while (got < 0 && errno == EINTR);
        return got;
    }

    int Reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

    pid_t pid_ = -1;
    int report_ = -1;
    long reported_ = 0;
};

TEST(CrashTest, KilledWriterLeavesOneOfTheStatesItPassesThrough) {
    const TempFolder root;
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delayMicroseconds(200, 5000);

    int killsPastFirstWrite = 0;
    int killsMidWrite = 0;  // a temporary file was left behind
    std::map<long, int> kills;  // by the state each kill left
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path folder = root / ("round" + std::to_string(round));
        fs::create_directory(folder);
        const fs::path file = folder / "user.ini";
        WriteBytes(file, InitialBytes());

        Writer writer(file);
        ASSERT_TRUE(writer.AwaitFirstWrite()) << "the writer stopped before its first write";
        std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds(random)));
        const int status = writer.KillNow();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the writer ended by itself (status " << status << "), so a write failed";
        const long reported = writer.CountReports();

        // Reported writes are on disk; the one after may or may not be.
        const std::string bytes = ReadBytes(file);
        const std::optional<long> state = StateOf(bytes, reported + 1);
        ASSERT_TRUE(state.has_value()) << "after " << reported << " writes the file is no state:\n" << bytes;
        EXPECT_GE(*state, reported);
        EXPECT_EQ(users::ReadIni("Generale", "Counter", "<missing>", file), CounterValue(*state));

        int hidden = 0;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.front() == '.') {
                ++hidden;
            } else {
                EXPECT_EQ(name, "user.ini") << FolderListing(folder);
            }
        }
        EXPECT_LE(hidden, 1) << "only the write in progress may leave a temporary file\n" << FolderListing(folder);

        killsPastFirstWrite += *state > 1 ? 1 : 0;
        killsMidWrite += hidden;
        ++kills[*state];
    }
    EXPECT_GT(killsPastFirstWrite, 0) << "no kill landed after the second write; the test proved little";
    RecordProperty("kills_past_first_write", killsPastFirstWrite);
    RecordProperty("kills_mid_write", killsMidWrite);
    std::string byState;
    for (const auto& [state, count] : kills) {
        byState += " " + std::to_string(state) + ":" + std::to_string(count);
    }
    RecordProperty("kills_by_state", byState);
    std::printf("%d of %d kills after the second write, %d mid-write; kills by state:%s\n", killsPastFirstWrite,
                kRounds, killsMidWrite, byState.c_str());
}

}  // namespace
