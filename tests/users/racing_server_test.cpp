// Saves beside a stand-in game server: a real process that takes no lock
// and writes the user file in each of the ways a server does. The moments
// that matter are made wide with the update's own hooks, never with sleeps:
// the server writes exactly when the save is most exposed.
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cut_save.h"
#include "file_access.h"
#include "held_lock.h"
#include "platform.h"
#include "profile.h"
#include "profile_reading.h"
#include "startup.h"
#include "temp_folder.h"
#include "update_hooks.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FolderListing;
using testing_support::Hooks;
using testing_support::ReadBytes;
using testing_support::TempFolder;
using testing_support::WriteBytes;

std::string ReadAllOf(int fd) {
    std::string bytes;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()))) > 0) {
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

bool WriteAllTo(int fd, const std::string& bytes) {
    return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// The server's ways of writing one line at the end of a user file.
enum class Way : char {
    Replace = 'R',     // a new file renamed over the old one
    InPlace = 'I',     // the file itself rewritten from its start
    SameTick = 'T',    // in place, same size, the old modification time put back (a coarse clock)
    Append = 'A',      // a line added at the end
    OpenAndHold = 'O', // the file opened for writing and held open
    WriteHeld = 'W',   // a line written to the held file, which is then closed
};

// One server process, told what to write over a pipe; it answers once done.
class StandInServer {
public:
    explicit StandInServer(fs::path file) : file_(std::move(file)) {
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

    // Has the server write `line` its way, and waits until it has.
    [[nodiscard]] bool Write(Way way, const std::string& line = {}) {
        // Orders end with a NUL: the lines themselves hold line breaks.
        const std::string order = std::string(1, static_cast<char>(way)) + line + std::string(1, '\0');
        char answer = 0;
        return WriteAllTo(orders_, order) && ::read(answers_, &answer, 1) == 1 && answer == '+';
    }

private:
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
            const Way way = static_cast<Way>(pending.front());
            const std::string line = pending.substr(1);
            pending.clear();
            const bool done = Do(way, line, held);
            const char answer = done ? '+' : '-';
            if (::write(answers, &answer, 1) != 1) {
                ::_exit(1);
            }
        }
    }

    bool Do(Way way, const std::string& line, int& held) {
        const std::string path = file_.string();
        switch (way) {
            case Way::Replace: {
                const int in = ::open(path.c_str(), O_RDONLY);
                const std::string bytes = ReadAllOf(in) + line;
                ::close(in);
                const std::string temp = (file_.parent_path() / "server.tmp").string();
                const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                const bool ok = WriteAllTo(out, bytes);
                ::close(out);
                return ok && ::rename(temp.c_str(), path.c_str()) == 0;
            }
            case Way::InPlace:
            case Way::SameTick: {
                const int fd = ::open(path.c_str(), O_RDWR);
                struct stat before {};
                ::fstat(fd, &before);
                std::string bytes = ReadAllOf(fd);
                if (way == Way::SameTick) {
                    // The line is "key=old>new": the same size, so only the bytes tell.
                    const std::size_t arrow = line.find('>');
                    const std::string from = line.substr(0, arrow);
                    const std::size_t at = bytes.find(from);
                    if (at == std::string::npos) {
                        ::close(fd);
                        return false;
                    }
                    bytes.replace(at, from.size(), line.substr(0, line.find('=') + 1) + line.substr(arrow + 1));
                } else {
                    bytes += line;
                }
                bool ok = ::ftruncate(fd, 0) == 0 && ::pwrite(fd, bytes.data(), bytes.size(), 0) ==
                                                         static_cast<ssize_t>(bytes.size());
                if (way == Way::SameTick) {
                    const timespec times[2] = {before.st_atim, before.st_mtim};
                    ok = ok && ::futimens(fd, times) == 0;
                }
                ::close(fd);
                return ok;
            }
            case Way::Append: {
                const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
                const bool ok = WriteAllTo(fd, line);
                ::close(fd);
                return ok;
            }
            case Way::OpenAndHold:
                held = ::open(path.c_str(), O_WRONLY | O_APPEND);
                return held >= 0;
            case Way::WriteHeld: {
                const bool ok = WriteAllTo(held, line);
                ::close(held);
                held = -1;
                return ok;
            }
        }
        return false;
    }

    fs::path file_;
    pid_t pid_ = -1;
    int orders_ = -1;
    int answers_ = -1;
};

constexpr std::string_view kProfile =
    "[Generale]\r\nUsername=dario\r\nBan=0\r\n[Char1]\r\nNome=Hero\r\nGold=1\r\nExp=10\r\n[Server]\r\nSeen=1\r\n";

struct RaceCase {
    const char* name;
    Way way;
    bool inPlace;  // the save writes in place
};

void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

class ServerWritesDuringTheSave : public ::testing::TestWithParam<RaceCase> {};

// The server writes after the save read the file and before its bytes go
// in: the server's line and the administrator's value both end up there.
TEST_P(ServerWritesDuringTheSave, NeitherItsWriteNorTheChangeIsLost) {
    const RaceCase& c = GetParam();
    TempFolder folder;
    const fs::path file = folder / "dario.ini";
    WriteBytes(file, std::string(kProfile));
    StandInServer server(file);
    int writes = 0;
    const Hooks hooks({.beforeSwap =
                           [&] {
                               if (writes++ == 0) {
                                   ASSERT_TRUE(c.way == Way::SameTick ? server.Write(c.way, "Exp=10>11")
                                                                      : server.Write(c.way, "Last=7\r\n"));
                               }
                           },
                       .inPlace = c.inPlace});
    const users::Status status = users::WriteIni("Char1", "Gold", "4242", file);
    ASSERT_TRUE(status.ok) << status.reason;
    const std::string expected =
        c.way == Way::SameTick
            ? "[Generale]\r\nUsername=dario\r\nBan=0\r\n[Char1]\r\nNome=Hero\r\nGold=4242\r\nExp=11\r\n[Server]\r\nSeen=1\r\n"
            : "[Generale]\r\nUsername=dario\r\nBan=0\r\n[Char1]\r\nNome=Hero\r\nGold=4242\r\nExp=10\r\n[Server]\r\nSeen=1\r\n"
              "Last=7\r\n";
    // The edit is made again on what the server wrote and written in place
    // after a second look (a file renamed in makes the save start over); a
    // save already in place makes it again under its hold, after one look.
    EXPECT_EQ(ReadBytes(file), expected);
    EXPECT_EQ(writes, c.inPlace ? 1 : 2);
    EXPECT_EQ(FolderListing(folder.path()), "dario.ini\n");
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ServerWritesDuringTheSave,
    ::testing::Values(RaceCase{"replaced", Way::Replace, false}, RaceCase{"in_place", Way::InPlace, false},
                      RaceCase{"same_size_same_time", Way::SameTick, false},
                      RaceCase{"appended", Way::Append, false},
                      RaceCase{"appended_beside_an_in_place_save", Way::Append, true},
                      RaceCase{"same_time_beside_an_in_place_save", Way::SameTick, true}),
    [](const ::testing::TestParamInfo<RaceCase>& info) { return std::string(info.param.name); });

// An ext2 file system mounted from an image, where the machine lets the
// test mount one: with 128-byte inodes its times have a resolution of one
// second (larger inodes hold nanoseconds), and it
// cannot exchange two names, so saves fall back to a plain rename there.
class Ext2Mount {
public:
    explicit Ext2Mount(const fs::path& where) : image_(where / "ext2.img"), point_(where / "mnt") {
        fs::create_directory(point_);
        fs::resize_file(WriteEmpty(image_), 8 << 20);
        if (Run("mkfs.ext2 -q -F -I 128 '" + image_.string() + "'") != 0) {
            why_ = "mkfs.ext2 is missing or failed";
        } else if (Run("mount -o loop -t ext2 '" + image_.string() + "' '" + point_.string() + "'") != 0) {
            why_ = "this machine does not let the tests mount a loop device";
        } else {
            mounted_ = true;
        }
    }
    ~Ext2Mount() {
        if (mounted_) {
            static_cast<void>(Run("umount '" + point_.string() + "'"));
        }
    }
    Ext2Mount(const Ext2Mount&) = delete;
    Ext2Mount& operator=(const Ext2Mount&) = delete;

    [[nodiscard]] bool Mounted() const { return mounted_; }
    [[nodiscard]] const std::string& Why() const { return why_; }
    [[nodiscard]] const fs::path& Point() const { return point_; }

private:
    static int Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }
    static const fs::path& WriteEmpty(const fs::path& file) {
        WriteBytes(file, "");
        return file;
    }

    fs::path image_;
    fs::path point_;
    bool mounted_ = false;
    std::string why_;
};

// On a real coarse clock (not one put back by the server), each way of the
// server's writing lands during a save and nothing of it is lost.
TEST(CoarseClock, OnExt2NoServerWriteIsLost) {
    TempFolder folder;
    const Ext2Mount ext2(folder.path());
    if (!ext2.Mounted()) {
        GTEST_SKIP() << ext2.Why();
    }
    const std::string saved =
        "[Generale]\r\nUsername=dario\r\nBan=0\r\n[Char1]\r\nNome=Hero\r\nGold=4242\r\nExp=10\r\n[Server]\r\nSeen=1\r\n";
    const struct {
        Way way;
        const char* line;
        std::string expected;
    } cases[] = {
        {Way::InPlace, "Last=7\r\n", saved + "Last=7\r\n"},
        {Way::Append, "Last=7\r\n", saved + "Last=7\r\n"},
        {Way::Replace, "Last=7\r\n", saved + "Last=7\r\n"},
        // The same size within the same second: only the bytes tell.
        {Way::SameTick, "Exp=10>11",
         "[Generale]\r\nUsername=dario\r\nBan=0\r\n[Char1]\r\nNome=Hero\r\nGold=4242\r\nExp=11\r\n[Server]\r\n"
         "Seen=1\r\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path file = ext2.Point() / ("user" + std::to_string(n++) + ".ini");
        WriteBytes(file, std::string(kProfile));
        StandInServer server(file);
        int writes = 0;
        const Hooks hooks({[&] {
            if (writes++ == 0) {
                ASSERT_TRUE(server.Write(c.way, c.line));
            }
        }});
        const users::Status status = users::WriteIni("Char1", "Gold", "4242", file);
        ASSERT_TRUE(status.ok) << status.reason;
        EXPECT_EQ(ReadBytes(file), c.expected) << "case " << n;
    }
}

// A server that holds its file open for writing is never swapped away
// from: the save writes in place, and what the server writes later through
// the descriptor it kept lands in the file at the name, beside the change.
TEST(ServerHoldingTheFileOpen, IsWrittenInPlaceAndItsLateWriteKept) {
    TempFolder folder;
    const fs::path file = folder / "dario.ini";
    WriteBytes(file, std::string(kProfile));
    StandInServer server(file);
    int looks = 0;
    int waited = 0;
    const Hooks hooks({[&] {
                           if (looks++ == 0) {
                               ASSERT_TRUE(server.Write(Way::OpenAndHold));
                           }
                       },
                       {}, [&] { ++waited; }});
    const users::Status status = users::WriteIni("Char1", "Gold", "4242", file);
    ASSERT_TRUE(status.ok) << status.reason;
    EXPECT_EQ(waited, 0);
    ASSERT_TRUE(server.Write(Way::WriteHeld, "Late=1\r\n"));
    EXPECT_EQ(ReadBytes(file),
              "[Generale]\r\nUsername=dario\r\nBan=0\r\n[Char1]\r\nNome=Hero\r\nGold=4242\r\nExp=10\r\n[Server]\r\n"
              "Seen=1\r\nLate=1\r\n");
    EXPECT_EQ(FolderListing(folder.path()), "dario.ini\n");
}

// A change the server makes right after the swap goes into the new file.
TEST(ServerWritingAfterTheSwap, WritesIntoTheNewFile) {
    TempFolder folder;
    const fs::path file = folder / "dario.ini";
    WriteBytes(file, std::string(kProfile));
    StandInServer server(file);
    const Hooks hooks({{}, [&] { ASSERT_TRUE(server.Write(Way::Append, "After=1\r\n")); }, {}});
    ASSERT_TRUE(users::WriteIni("Char1", "Gold", "4242", file).ok);
    EXPECT_EQ(ReadBytes(file),
              "[Generale]\r\nUsername=dario\r\nBan=0\r\n[Char1]\r\nNome=Hero\r\nGold=4242\r\nExp=10\r\n[Server]\r\n"
              "Seen=1\r\nAfter=1\r\n");
}

// The server wrote during the save, and the save then fails before bytes
// holding that write are in: the server's file stands, not the save's
// first bytes, which lack the server's line.
TEST(SaveFailingAfterTheServerWrote, LeavesTheServersBytes) {
    TempFolder folder;
    const fs::path file = folder / "dario.ini";
    WriteBytes(file, std::string(kProfile));
    StandInServer server(file);
    users::platform::PrepareProcess();  // a write past the limit fails, not the test
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    int swaps = 0;
    const Hooks hooks({[&] {
                           if (swaps++ == 0) {
                               ASSERT_TRUE(server.Write(Way::InPlace, "Last=7\r\n"));
                               // The new file of the edit made again cannot be written.
                               rlimit small = before;
                               small.rlim_cur = 16;
                               ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
                           }
                       },
                       {}, {}});
    const users::Status status = users::WriteIni("Char1", "Gold", "4242", file);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(swaps, 1);
    EXPECT_EQ(ReadBytes(file),
              "[Generale]\r\nUsername=dario\r\nBan=0\r\n[Char1]\r\nNome=Hero\r\nGold=1\r\nExp=10\r\n[Server]\r\n"
              "Seen=1\r\nLast=7\r\n");
    EXPECT_EQ(FolderListing(folder.path()), "dario.ini\n");
}

// A server that never stops appending, beside saves that never stop: no
// line it wrote and no value a save reported is missing at the end, however
// the two interleave.
TEST(FreeRunningServer, LosesNoLineAndNoReportedValue) {
    TempFolder folder;
    const fs::path file = folder / "dario.ini";
    WriteBytes(file, std::string(kProfile));
    constexpr int kLines = 400;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (int k = 0; k < kLines; ++k) {
            const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
            const std::string line = "S" + std::to_string(k) + "=" + std::to_string(k) + "\r\n";
            if (fd < 0 || !WriteAllTo(fd, line)) {
                ::_exit(2);
            }
            ::close(fd);
        }
        ::_exit(0);
    }
    int saves = 0;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0 || saves < 20) {
        const users::Status saved = users::WriteIni("Char1", "Gold", std::to_string(saves), file);
        ASSERT_TRUE(saved.ok) << saved.reason;
        ++saves;
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(users::ReadIni("Char1", "Gold", "", file), std::to_string(saves - 1));
    for (int k = 0; k < kLines; ++k) {
        EXPECT_EQ(users::ReadIni("Server", "S" + std::to_string(k), "<lost>", file), std::to_string(k)) << k;
    }
    RecordProperty("saves", saves);
}

// Another copy of the tool that holds the file's lock and never lets go: a
// save gives up after its bounded wait, says why, and writes nothing.
TEST(StuckLock, FailsAfterTheWaitAndLeavesTheFile) {
    TempFolder folder;
    const fs::path file = folder / "dario.ini";
    WriteBytes(file, std::string(kProfile));
    testing_support::HeldLock lock(file);
    ASSERT_TRUE(lock.Held());
    const users::Status status = users::WriteIni("Char1", "Gold", "4242", file);
    lock.Release();
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.reason, "the user file is locked by another program");
    EXPECT_EQ(ReadBytes(file), kProfile);
}

// A file the platform wrote in UTF-16 stays UTF-16, every character kept.
std::string Utf16(std::string_view ascii_or_utf8) {
    std::string out = "\xFF\xFE";
    const std::u32string text = [&] {
        std::u32string points;
        for (std::size_t i = 0; i < ascii_or_utf8.size();) {
            const unsigned char c = static_cast<unsigned char>(ascii_or_utf8[i]);
            char32_t p = c;
            std::size_t n = 1;
            if (c >= 0xF0) {
                p = c & 0x07, n = 4;
            } else if (c >= 0xE0) {
                p = c & 0x0F, n = 3;
            } else if (c >= 0xC0) {
                p = c & 0x1F, n = 2;
            }
            for (std::size_t k = 1; k < n; ++k) {
                p = (p << 6) | (static_cast<unsigned char>(ascii_or_utf8[i + k]) & 0x3F);
            }
            points.push_back(p);
            i += n;
        }
        return points;
    }();
    for (char32_t p : text) {
        auto put = [&](char32_t u) {
            out.push_back(static_cast<char>(u & 0xFF));
            out.push_back(static_cast<char>(u >> 8));
        };
        if (p >= 0x10000) {
            put(0xD800 + ((p - 0x10000) >> 10));
            put(0xDC00 + ((p - 0x10000) & 0x3FF));
        } else {
            put(p);
        }
    }
    return out;
}

TEST(Utf16File, IsReadAndWrittenInItsOwnForm) {
    TempFolder folder;
    const fs::path file = folder / "dario.ini";
    WriteBytes(file, Utf16("[Generale]\r\nUsername=\xCE\xA9mega\r\nPassword=\xF0\x9F\x94\x91\r\nBan=0\r\n"));
    EXPECT_EQ(users::ReadIni("Generale", "Username", "", file), "\xCE\xA9mega");
    EXPECT_EQ(users::ReadIni("Generale", "Password", "", file), "\xF0\x9F\x94\x91");
    ASSERT_TRUE(users::WriteIni("Generale", "Ban", "1", file).ok);
    // A character no 8-bit code page holds is stored as it is.
    ASSERT_TRUE(users::WriteIni("Generale", "Email", "\xD0\xBF\xD0\xB0@x", file).ok);
    EXPECT_EQ(ReadBytes(file), Utf16("[Generale]\r\nUsername=\xCE\xA9mega\r\nPassword=\xF0\x9F\x94\x91\r\nBan=1\r\n"
                                     "Email=\xD0\xBF\xD0\xB0@x\r\n"));
}

TEST(Utf16File, ThatIsBrokenIsNotWritten) {
    TempFolder folder;
    const fs::path file = folder / "dario.ini";
    // A lone low surrogate at the end; the pair before it is whole.
    const std::string broken =
        Utf16("[Generale]\r\nKey=\xF0\x9F\x94\x91\r\nBan=0\r\n") + std::string("\x00\xDC", 2);
    WriteBytes(file, broken);
    EXPECT_EQ(users::ReadIni("Generale", "Key", "", file), "\xF0\x9F\x94\x91");
    const users::Status status = users::WriteIni("Generale", "Ban", "1", file);
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.reason, "the user file is not a text file");
    EXPECT_EQ(ReadBytes(file), broken);
}

// What the file carries beside its bytes goes with the new file.
TEST(Attributes, ExtendedAttributesAndTheAclSurviveASave) {
    TempFolder folder;
    const fs::path file = folder / "dario.ini";
    WriteBytes(file, std::string(kProfile));
    if (::setxattr(file.c_str(), "user.tag", "kept", 4, 0) != 0) {
        GTEST_SKIP() << "this file system holds no extended attributes";
    }
    const bool acl = std::system(("setfacl -m u:nobody:rw " + file.string() + " 2>/dev/null").c_str()) == 0;
    std::string aclBefore(256, '\0');
    const ssize_t aclSize =
        acl ? ::getxattr(file.c_str(), "system.posix_acl_access", aclBefore.data(), aclBefore.size()) : -1;
    ASSERT_TRUE(users::WriteIni("Char1", "Gold", "4242", file).ok);
    char tag[16] = {};
    EXPECT_EQ(::getxattr(file.c_str(), "user.tag", tag, sizeof tag), 4);
    EXPECT_EQ(std::string(tag, 4), "kept");
    if (aclSize > 0) {
        std::string aclAfter(256, '\0');
        const ssize_t after = ::getxattr(file.c_str(), "system.posix_acl_access", aclAfter.data(), aclAfter.size());
        EXPECT_EQ(std::string(aclAfter.data(), static_cast<std::size_t>(std::max<ssize_t>(after, 0))),
                  std::string(aclBefore.data(), static_cast<std::size_t>(aclSize)));
    } else {
        std::printf("setfacl is not installed: only the extended attribute was checked\n");
    }
    EXPECT_NE(ReadBytes(file).find("Gold=4242"), std::string::npos);
}

// A save killed in the middle of an in-place write leaves a journal; the
// next read, listing or save puts the file in a state it passed through.
struct SettleCase {
    const char* name;
    std::string fileAfterKill;  // what the killed save left in the file
    std::string settled;        // what the file holds once settled
    const char* by;             // "read", "list", "save" or "unlisted" (a read of the folder held open, no listing first)
    const char* k;              // what a read of the key k gives then
};

void PrintTo(const SettleCase& c, std::ostream* os) { *os << c.name; }

// The value of [A] k as a read of the users folder held open gives it (the
// command line's get and show), with any warning after a blank.
std::string ReadThroughFolder(const fs::path& users, std::string_view name) {
    const users::UserFolderReader reader(users);
    const std::optional<users::UserEntry> entry = reader.Named(name);
    if (!entry) {
        return "(not found)";
    }
    std::string spare;
    std::string k;
    const users::Status read =
        reader.Read(*entry, spare, [&](const users::ProfileText& text) { k = "k=" + text.Value("A", "k"); });
    if (!read) {
        return "(failed: " + read.reason + ")";
    }
    return read.warning.empty() ? k : k + " " + read.warning;
}

// A save of k=2 cut short in place, the file then as `left`.
void CutInPlaceSave(const fs::path& file, const std::string& left) {
    testing_support::CutInPlaceSave(file, "A", "k", "2", left);
}

class InterruptedInPlaceSave : public ::testing::TestWithParam<SettleCase> {};

constexpr std::string_view kOld = "[A]\r\nk=1111\r\nrest=old old old\r\n";
constexpr std::string_view kNew = "[A]\r\nk=2\r\nrest=old old old\r\n";

TEST_P(InterruptedInPlaceSave, IsSettledBeforeAnythingElse) {
    const SettleCase& c = GetParam();
    TempFolder program;
    const fs::path users = program / "Users";
    fs::create_directory(users);
    const fs::path file = users / "u.ini";
    WriteBytes(file, std::string(kOld));
    // The write itself cut where the case says.
    ASSERT_NO_FATAL_FAILURE(CutInPlaceSave(file, c.fileAfterKill));
    ASSERT_EQ(FolderListing(users).find(".users-admin/"), 0U) << FolderListing(users);
    struct stat cut {};
    ASSERT_EQ(::stat(file.c_str(), &cut), 0);
    const std::string by = c.by;
    if (by == "read") {
        EXPECT_EQ(users::ReadIni("A", "k", "", file), c.k);
    } else if (by == "list") {
        EXPECT_EQ(users::ListUsers(program.path()).size(), 1U);
    } else if (by == "unlisted") {
        EXPECT_EQ(ReadThroughFolder(users, "u.ini"), std::string("k=") + c.k);
    } else {
        ASSERT_TRUE(users::WriteIni("B", "x", "1", file).ok);
    }
    EXPECT_EQ(ReadBytes(file), by == "save" ? c.settled + "[B]\r\nx=1\r\n" : c.settled);
    EXPECT_EQ(FolderListing(users), "u.ini\n");
    // Settled where it is: the file the cut save was writing.
    struct stat settled {};
    ASSERT_EQ(::stat(file.c_str(), &settled), 0);
    if (by != "save") {
        EXPECT_EQ(settled.st_ino, cut.st_ino);
    }
}

std::string PartWay(std::size_t written) {
    return std::string(kNew.substr(0, written)) + std::string(kOld.substr(std::min(written, kOld.size())));
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, InterruptedInPlaceSave,
    ::testing::Values(SettleCase{"untouched_by_read", std::string(kOld), std::string(kOld), "read", "1111"},
                      SettleCase{"cut_after_ten_bytes_by_read", PartWay(10), std::string(kNew), "read", "2"},
                      SettleCase{"cut_after_ten_bytes_by_list", PartWay(10), std::string(kNew), "list", "2"},
                      SettleCase{"cut_after_ten_bytes_by_save", PartWay(10), std::string(kNew), "save", "2"},
                      SettleCase{"cut_after_ten_bytes_by_unlisted_read", PartWay(10), std::string(kNew), "unlisted",
                                 "2"},
                      SettleCase{"written_but_not_cut_by_read", PartWay(kNew.size()), std::string(kNew), "read", "2"},
                      SettleCase{"written_whole_by_read", std::string(kNew), std::string(kNew), "read", "2"},
                      SettleCase{"server_wrote_since_by_read", "[A]\r\nk=9\r\nrest=server\r\n",
                                 "[A]\r\nk=9\r\nrest=server\r\n", "read", "9"}),
    [](const ::testing::TestParamInfo<SettleCase>& info) { return std::string(info.param.name); });

// While another copy holds the file's lock, the listing cannot settle its
// cut save: every read of it then says so, until a read that can settles it.
TEST(InterruptedInPlaceSave, ThatCannotBeSettledIsReadWithAWarning) {
    TempFolder program;
    const fs::path users = program / "Users";
    fs::create_directory(users);
    const fs::path file = users / "u.ini";
    WriteBytes(file, std::string(kOld));
    ASSERT_NO_FATAL_FAILURE(CutInPlaceSave(file, PartWay(8)));  // k=2 over k=1111 as far as "k=2"
    {
        testing_support::HeldLock lock(file);
        EXPECT_EQ(users::ListUsers(program.path()).size(), 1U);
        EXPECT_EQ(ReadThroughFolder(users, "u.ini"),
                  "k=2111 an interrupted save of this file could not be settled, so what was read may be cut short");
    }
    EXPECT_EQ(users::ReadIni("A", "k", "", file), "2");
    EXPECT_EQ(ReadThroughFolder(users, "u.ini"), "k=2");
    EXPECT_EQ(FolderListing(users), "u.ini\n");
}

// What a killed save left in the saves' folder is removed by the next save
// of any user there; nothing a live save holds is touched.
TEST(Leftovers, AreRemovedByTheNextSaveInTheFolder) {
    TempFolder folder;
    const fs::path a = folder / "a.ini";
    const fs::path b = folder / "b.ini";
    WriteBytes(a, "[A]\r\nk=1\r\n");
    WriteBytes(b, "[A]\r\nk=1\r\n");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        users::SetUpdateHooks({[] { ::_exit(0); }});  // killed with its new file made
        static_cast<void>(users::WriteIni("A", "k", "secret", a));
        ::_exit(1);
    }
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    const std::string left = FolderListing(folder.path());
    ASSERT_NE(left.find(".users-admin/"), std::string::npos) << left;
    struct stat user {};
    ASSERT_EQ(::stat(a.c_str(), &user), 0);
    for (const auto& entry : fs::directory_iterator(users::WorkFolderOf(a))) {
        struct stat info {};
        ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 077 & ~user.st_mode, 0U) << "a new file holds a password: none is more open than the user file";
    }
    ASSERT_TRUE(users::WriteIni("A", "k", "2", b).ok);
    EXPECT_EQ(FolderListing(folder.path()), "a.ini\nb.ini\n");
    EXPECT_EQ(ReadBytes(a), "[A]\r\nk=1\r\n");
}

}  // namespace
#endif
