// A writer killed at random moments must leave the user file in one of the
// states its writes pass through, never a mix of two or a truncated one.
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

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
#include <vector>

#include <gtest/gtest.h>

#include "file_access.h"
#include "crash_counter.h"
#include "profile.h"
#include "temp_folder.h"
#ifdef _WIN32
#include "platform.h"
#include "windows_child.h"
#endif

namespace {

namespace fs = std::filesystem;
using testing_support::CounterValue;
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

#ifdef _WIN32
// The writer is a program of its own, as Windows has no fork; it reports
// each finished write with one byte on its output.
class Writer {
public:
    Writer(const fs::path& file, bool inPlace)
        : child_(users::platform::ExecutableFolder() / "test_writer.exe",
                 inPlace ? std::vector<std::wstring>{file.wstring(), L"in-place"}
                         : std::vector<std::wstring>{file.wstring()}) {}

    // Waits for the next report; false if the writer stopped before it.
    bool AwaitWrite() {
        if (unread_.empty() && !child_.ReadSome(unread_, kPatience)) {
            return false;
        }
        unread_.erase(0, 1);
        ++reported_;
        return true;
    }

    // Kills the writer: "killed" when it was still writing, else how it ended.
    std::string KillNow() {
        child_.Kill();
        return child_.WaitForEnd(kPatience);
    }

    // All finished writes reported, once the writer is gone.
    long CountReports() {
        while (child_.ReadSome(unread_, std::chrono::milliseconds(0))) {
        }
        reported_ += static_cast<long>(unread_.size());
        unread_.clear();
        return reported_;
    }

private:
    testing_support::WindowsChild child_;
    std::string unread_;
    long reported_ = 0;
};

#else
// A child that rewrites the file for ever and reports each finished write
// with one byte on a pipe. Killed and reaped however the test ends.
class Writer {
public:
    Writer(const fs::path& file, bool inPlace) {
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
            users::SetUpdateHooks({.inPlace = inPlace});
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

    // Waits for the next report; false if the writer stopped before it.
    bool AwaitWrite() {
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
        ++reported_;
        return true;
    }

    // Kills the writer: "killed" when it was still writing, else how it ended.
    std::string KillNow() {
        ::kill(pid_, SIGKILL);
        const int status = Reap();
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? "killed" : "status " + std::to_string(status);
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

#endif

// How the writer's file is put in place: written in place behind a
// journal (as where a new file could not keep the old one's owner), or
// replaced by a new file.
struct CrashCase {
    const char* name;
    bool inPlace;
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

class CrashTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashTest, KilledWriterLeavesOneOfTheStatesItPassesThrough) {
    const CrashCase& c = GetParam();
    const TempFolder root;
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    int killsPastFirstWrite = 0;
    int killsMidWrite = 0;  // a new file or a journal was left behind
    std::map<long, int> kills;  // by the state each kill left
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path folder = root / ("round" + std::to_string(round));
        fs::create_directory(folder);
        const fs::path file = folder / "user.ini";
        WriteBytes(file, InitialBytes());

        Writer writer(file, c.inPlace);
        ASSERT_TRUE(writer.AwaitWrite()) << "the writer stopped before its first write";
        // The kill moments follow this disk's pace, not a guess at it: one
        // to four saves' time after the third save, measured just now.
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(writer.AwaitWrite() && writer.AwaitWrite());
        const auto oneSave = (std::chrono::steady_clock::now() - start) / 2;
        std::uniform_int_distribution<long> delay(0, 4 * std::chrono::duration_cast<std::chrono::nanoseconds>(oneSave).count());
        std::this_thread::sleep_for(std::chrono::nanoseconds(delay(random)));
        const std::string ending = writer.KillNow();
        ASSERT_EQ(ending, "killed") << "the writer ended by itself, so a write failed";
        const long reported = writer.CountReports();

        // What the killed writer left lies in the saves' own folder: at most
        // the write in progress (its new file, or an in-place write's journal).
        const fs::path work = folder / ".users-admin";
        std::vector<std::string> left;
        if (fs::exists(work)) {
            for (const auto& entry : fs::directory_iterator(work)) {
                left.push_back(entry.path().filename().string());
            }
        }
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name != ".users-admin") {
                EXPECT_EQ(name, "user.ini") << FolderListing(folder);
            }
        }
        ASSERT_LE(left.size(), 2U) << "only the write in progress may leave files behind\n" << FolderListing(folder);

        // A read first settles an in-place write that was cut short; the
        // file is then one of the states, a reported one or the next.
        const std::string counter = users::ReadIni("Generale", "Counter", "<missing>", file);
        const std::string bytes = ReadBytes(file);
        const std::optional<long> state = StateOf(bytes, reported + 1);
        ASSERT_TRUE(state.has_value()) << "after " << reported << " writes the file is no state:\n" << bytes;
        EXPECT_EQ(counter, CounterValue(*state));
        EXPECT_GE(*state, reported);

        // The next save clears whatever the killed one left.
        const users::Status next = users::WriteIni("Generale", "Counter", "next", file);
        EXPECT_TRUE(next.ok) << next.reason;
        EXPECT_EQ(FolderListing(folder), "user.ini\n");

        killsPastFirstWrite += *state > 3 ? 1 : 0;
        killsMidWrite += left.empty() ? 0 : 1;
        ++kills[*state];
    }
    EXPECT_GT(killsPastFirstWrite, 0) << "no kill landed after the fourth write; the test proved little";
    RecordProperty("kills_past_first_write", killsPastFirstWrite);
    RecordProperty("kills_mid_write", killsMidWrite);
    std::string byState;
    for (const auto& [state, count] : kills) {
        byState += " " + std::to_string(state) + ":" + std::to_string(count);
    }
    RecordProperty("kills_by_state", byState);
    std::printf("%s: %d of %d kills after the fourth write, %d mid-write; kills by state:%s\n", c.name,
                killsPastFirstWrite, kRounds, killsMidWrite, byState.c_str());
}

std::vector<CrashCase> CrashCases() {
    std::vector<CrashCase> cases = {CrashCase{"in_place", true}};
    // Windows replaces no file that is open, so its swap is two moves: a
    // kill between them leaves the user file only in the saves' folder,
    // which nothing puts back yet.
#ifndef _WIN32
    cases.insert(cases.begin(), CrashCase{"replaced", false});
#endif
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Ways, CrashTest, ::testing::ValuesIn(CrashCases()),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

}  // namespace
