// Reading user files one after another from the users folder held open.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "profile_reading.h"
#include "startup.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempFolder;
using testing_support::WriteBytes;

// Files of every size that matters for a read made before the size is
// asked, read one after another into the same memory, largest first.
TEST(UserFolderReader, ReadsEachFileWholeWhateverItsSize) {
    TempFolder program;
    fs::create_directories(program / "Users");
    const std::vector<std::size_t> sizes = {3u << 20, (64u << 10) + 1, 64u << 10, (64u << 10) - 1, 1039, 1, 0};
    std::vector<std::string> contents;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::string bytes(sizes[i], '\0');
        for (std::size_t b = 0; b < bytes.size(); ++b) {
            bytes[b] = static_cast<char>('a' + (b * 7 + i) % 26);
        }
        WriteBytes(program / "Users" / ("u" + std::to_string(i) + ".ini"), bytes);
        contents.push_back(std::move(bytes));
    }
    const users::UserFolderReader reader(users::UsersFolder(program.path()));
    std::string spare;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::string name = "u" + std::to_string(i) + ".ini";
        std::string got = "not read";
        const users::Status read = reader.Read(users::UserEntry{name, fs::path(name).native()}, spare,
                                               [&](const users::ProfileText& text) { got = text.Bytes(); });
        EXPECT_TRUE(read.ok) << name << ": " << read.reason;
        EXPECT_EQ(got.size(), sizes[i]) << name;
        EXPECT_TRUE(got == contents[i]) << name;
    }
}

// The users folder removed while it is held open: the reads say that the
// folder is gone, as reads by the path do.
#ifndef _WIN32  // Windows does not remove a folder a program holds open
TEST(UserFolderReader, AFolderRemovedWhileHeldIsGone) {
    TempFolder program;
    fs::create_directories(program / "Users");
    WriteBytes(program / "Users" / "ana.ini", "[Generale]\r\nUsername=ana\r\n");
    const users::UserFolderReader reader(users::UsersFolder(program.path()));
    fs::remove_all(program / "Users");
    std::string spare;
    const users::Status read = reader.Read(users::UserEntry{"ana.ini", "ana.ini"}, spare, [](const users::ProfileText&) {});
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.reason, "the folder of the file does not exist (No such file or directory)");
}
#endif

// The largest user file reads; one byte more is refused before a byte of it
// is read (sparse files: no disk is used).
TEST(ReadProfile, TheLargestUserFileReadsAndOneByteMoreIsRefused) {
    TempFolder program;
    fs::create_directories(program / "Users");
    constexpr std::uintmax_t kLargest = 256u << 20;
    const struct {
        const char* name;
        std::uintmax_t size;
        bool reads;
    } cases[] = {{"largest.ini", kLargest, true}, {"larger.ini", kLargest + 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(program / "Users" / c.name, "[Generale]\r\nUsername=big\r\n");
        fs::resize_file(program / "Users" / c.name, c.size);
        std::string spare;
        std::size_t seen = 0;
        const users::Status read =
            users::ReadProfile(users::UserFile(users::UsersFolder(program.path()), {c.name, fs::path(c.name).native()}),
                               spare, [&](const users::ProfileText& text) { seen = text.Bytes().size(); });
        EXPECT_EQ(read.ok, c.reads) << read.reason;
        EXPECT_EQ(seen, c.reads ? c.size : 0u);
        if (!c.reads) {
            EXPECT_EQ(read.reason, "the file is too large to be a user file (256 MB)");
        }
    }
}

}  // namespace
