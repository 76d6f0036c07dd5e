// Saves and reads beside a server that holds the user file open, with the
// sharing its profile functions ask for or with less. Windows only: POSIX
// opens do not refuse each other.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform.h"
#include "profile.h"
#include "system_words.h"
#include "temp_folder.h"
#include "user_document.h"
#include "user_file_fixture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FolderListing;
using testing_support::ReadBytes;
using testing_support::TempFolder;
using testing_support::UserFileIn;
using testing_support::WriteBytes;

std::string InUse() {
    return "the file is in use by another program (" + testing_support::SystemWords(ERROR_SHARING_VIOLATION) + ")";
}

// The server's open of the file, held until the end of the scope.
class HeldOpen {
public:
    HeldOpen(const fs::path& file, DWORD share)
        : h_(::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr)) {}
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;
    ~HeldOpen() { Close(); }
    [[nodiscard]] bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
    void Close() {
        if (valid()) {
            ::CloseHandle(h_);
            h_ = INVALID_HANDLE_VALUE;
        }
    }
    // What the server reads through its handle now.
    std::string ReadFromStart() {
        ::SetFilePointer(h_, 0, nullptr, FILE_BEGIN);
        std::string bytes(4096, '\0');
        DWORD got = 0;
        ::ReadFile(h_, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
        bytes.resize(got);
        return bytes;
    }

private:
    HANDLE h_;
};

struct RefusalCase {
    const char* name;
    DWORD share;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class SharedTooLittle : public ::testing::TestWithParam<RefusalCase> {};

// Shared too little to write it: the save says so and nothing of it stays.
TEST_P(SharedTooLittle, IsInUseAndLeftAsItWas) {
    TempFolder program;
    const users::UserFile file = UserFileIn(program, "ana.ini");
    const std::string before = "[Generale]\r\nUsername=ana\r\nBan=0\r\n";
    WriteBytes(file.Path(), before);
    users::UserDocument document(file, "ana.ini");
    ASSERT_TRUE(document.LoadAccount().ok);
    users::AccountInfo boxes = document.Account();
    boxes.Ban = true;
    {
        HeldOpen server(file.Path(), GetParam().share);
        ASSERT_TRUE(server.valid());
        const users::SaveOutcome saved = document.SaveAccount(boxes);
        EXPECT_FALSE(saved.status.ok);
        EXPECT_EQ(saved.status.reason, InUse());
        EXPECT_EQ(server.ReadFromStart(), before) << "the server's open file changed";
        if (GetParam().share == 0) {
            users::UserDocument later(file, "ana.ini");
            const users::Status load = later.LoadAccount();
            EXPECT_FALSE(load.ok);
            EXPECT_EQ(load.reason, InUse());
        }
    }
    EXPECT_EQ(ReadBytes(file.Path()), before);
    EXPECT_EQ(FolderListing(program / "Users"), "ana.ini\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, SharedTooLittle,
                         ::testing::Values(RefusalCase{"nothing_shared", 0},
                                           RefusalCase{"read_only_shared", FILE_SHARE_READ}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// Shared for writing but not for deletion, as the profile functions open
// it: the file cannot be moved aside for a new one, so the save writes it
// in place, and the server's own handle reads the new bytes.
TEST(Sharing, AFileThatCannotBeMovedIsWrittenInPlace) {
    TempFolder program;
    const users::UserFile file = UserFileIn(program, "ana.ini");
    WriteBytes(file.Path(), "[Generale]\r\nUsername=ana\r\nBan=0\r\n");
    users::UserDocument document(file, "ana.ini");
    ASSERT_TRUE(document.LoadAccount().ok);
    users::AccountInfo boxes = document.Account();
    boxes.Ban = true;
    const std::string after = "[Generale]\r\nUsername=ana\r\nBan=1\r\nPassword=\r\nEmail=\r\nGroup=\r\n";
    {
        HeldOpen server(file.Path(), FILE_SHARE_READ | FILE_SHARE_WRITE);
        ASSERT_TRUE(server.valid());
        const users::SaveOutcome saved = document.SaveAccount(boxes);
        ASSERT_TRUE(saved.status.ok) << saved.status.reason;
        EXPECT_EQ(server.ReadFromStart(), after);
    }
    EXPECT_EQ(ReadBytes(file.Path()), after);
    EXPECT_EQ(FolderListing(program / "Users"), "ana.ini\n");
}

// Holds the file with share mode 0 for a moment, as a server may, from
// another thread; the hold is taken before the constructor returns.
class BriefHold {
public:
    explicit BriefHold(const fs::path& file) : held_(file, 0) {
        EXPECT_TRUE(held_.valid());
        release_ = std::thread([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            held_.Close();
        });
    }
    BriefHold(const BriefHold&) = delete;
    BriefHold& operator=(const BriefHold&) = delete;
    ~BriefHold() { release_.join(); }

private:
    HeldOpen held_;
    std::thread release_;
};

// A save and a read wait for such a hold instead of failing.
TEST(Sharing, ABriefHoldIsWaitedFor) {
    TempFolder folder;
    const fs::path file = folder / "u.ini";
    WriteBytes(file, "[Generale]\r\nBan=0\r\n");
    {
        const BriefHold hold(file);
        const users::Status status = users::WriteIni("Generale", "Ban", "1", file);
        ASSERT_TRUE(status.ok) << status.reason;
    }
    EXPECT_EQ(ReadBytes(file), "[Generale]\r\nBan=1\r\n");
    {
        const BriefHold hold(file);
        EXPECT_EQ(users::ReadIni("Generale", "Ban", "<none>", file), "1");
    }
}

// Win32 strips trailing dots and blanks and maps device names, so such a
// name would reach another file; a name with "?" cannot be made at all.
TEST(Names, ANameWindowsCannotHoldIsAClearFailure) {
    TempFolder folder;
    WriteBytes(folder / "ana.ini", "[Generale]\r\nBan=0\r\n");
    for (const wchar_t* name : {L"ana.ini.", L"ana.ini ", L"a?.ini", L"CON.ini", L"com1.ini", L"a|b.ini"}) {
        const std::string shown = users::platform::DisplayName(name);
        SCOPED_TRACE(shown);
        const users::Status status = users::WriteIni("Generale", "Ban", "1", folder.path() / name);
        EXPECT_FALSE(status.ok);
        EXPECT_EQ(status.reason, "Windows cannot hold a file of that name");
        const users::platform::ReadResult read = users::platform::ReadWholeFile(folder.path() / name);
        EXPECT_EQ(read.failure, users::platform::Failure::BadName);
    }
    EXPECT_EQ(ReadBytes(folder / "ana.ini"), "[Generale]\r\nBan=0\r\n");
    EXPECT_EQ(FolderListing(folder.path()), "ana.ini\n");
}

}  // namespace
#endif
