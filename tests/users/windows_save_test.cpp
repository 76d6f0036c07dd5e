// Saves on Windows, on the system's own terms: links that are reparse
// points, the writer lock of another copy, a swap whose second move fails,
// a writer holding the old file, the file's attributes and rights, and a
// name given in another case. The moments that matter are made with the
// update's own hooks and with handles held open, never with sleeps.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "file_access.h"
#include "platform.h"
#include "profile.h"
#include "startup.h"
#include "system_words.h"
#include "temp_folder.h"
#include "update_hooks.h"
#include "windows_child.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FolderListing;
using testing_support::Hooks;
using testing_support::ReadBytes;
using testing_support::TempFolder;
using testing_support::WriteBytes;

constexpr std::string_view kProfile =
    "[Generale]\r\nUsername=dario\r\nBan=0\r\n[Char1]\r\nNome=Hero\r\nGold=1\r\nExp=10\r\n[Server]\r\nSeen=1\r\n";
constexpr std::string_view kSaved =
    "[Generale]\r\nUsername=dario\r\nBan=0\r\n[Char1]\r\nNome=Hero\r\nGold=4242\r\nExp=10\r\n[Server]\r\nSeen=1\r\n";

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class HeldHandle {
public:
    HeldHandle() = default;
    explicit HeldHandle(HANDLE h) : h_(h) {}
    HeldHandle(const HeldHandle&) = delete;
    HeldHandle& operator=(const HeldHandle&) = delete;
    ~HeldHandle() { Close(); }
    void Reset(HANDLE h) {
        Close();
        h_ = h;
    }
    [[nodiscard]] HANDLE get() const { return h_; }
    [[nodiscard]] bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
    void Close() {
        if (valid()) {
            ::CloseHandle(h_);
            h_ = INVALID_HANDLE_VALUE;
        }
    }

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

// The volume's index of the file: the same file keeps it across renames.
std::uint64_t FileIndex(const fs::path& file) {
    HeldHandle h(::CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!h.valid() || !::GetFileInformationByHandle(h.get(), &info)) {
        return 0;
    }
    return (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

// The one file of the saves' folder whose name ends so.
fs::path HelperEndingIn(const fs::path& userFile, const std::wstring& ending) {
    for (const auto& entry : fs::directory_iterator(users::WorkFolderOf(userFile))) {
        const std::wstring name = entry.path().filename().wstring();
        if (name.size() > ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
            return entry.path();
        }
    }
    return {};
}

// ---- Links

// A link in the users folder may lead anywhere; it is refused, never
// followed, and neither it nor what it leads to changes.
TEST(WindowsLink, IsRefusedAndItsTargetLeftAlone) {
    TempFolder folder;
    fs::create_directory(folder / "real");
    fs::create_directory(folder / "Users");
    const fs::path target = folder / "real" / "dario.ini";
    const fs::path link = folder / "Users" / "dario.ini";
    WriteBytes(target, std::string(kProfile));
    const bool made = ::CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    const DWORD attributes = ::GetFileAttributesW(link.c_str());
    if (!made || attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        GTEST_SKIP() << "this system made no symbolic link (Wine only reports one made; Windows wants the right "
                        "to make links, or developer mode)";
    }
    const users::Status status = users::WriteIni("Char1", "Gold", "4242", link);
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.reason, "the user file is a link");
    EXPECT_EQ(users::ReadIni("Char1", "Gold", "none", link), "none");
    const users::platform::ReadResult read = users::platform::ReadWholeFile(link);
    EXPECT_EQ(read.failure, users::platform::Failure::Link);
    EXPECT_TRUE(users::ListUsers(folder.path()).empty()) << "a link was listed as a user";
    EXPECT_NE(::GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0U) << "the link was replaced";
    EXPECT_EQ(ReadBytes(target), kProfile);
    EXPECT_EQ(FolderListing(folder / "real"), "dario.ini\n");
    EXPECT_EQ(FolderListing(folder / "Users"), "dario.ini\n");
}

// ---- The writer lock of another copy

// Another copy of the tool, a real process, holds the file's writer lock in
// the middle of its own save: this save gives up after its bounded wait,
// says why, and writes nothing. Once that copy is gone, so is its lock.
TEST(WindowsLock, HeldByAnotherCopyFailsTheSaveAfterTheWait) {
    TempFolder folder;
    const fs::path file = folder / "dario.ini";
    WriteBytes(file, std::string(kProfile));
    testing_support::WindowsChild holder(users::platform::ExecutableFolder() / "test_writer.exe",
                                         {L"lock", file.wstring()});
    std::string answer;
    ASSERT_TRUE(holder.ReadSome(answer, std::chrono::seconds(20))) << "the other copy never answered";
    ASSERT_EQ(answer, "+") << "the other copy could not take the lock";

    const users::Status status = users::WriteIni("Char1", "Gold", "4242", file);
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.reason, "the user file is locked by another program");
    EXPECT_EQ(ReadBytes(file), kProfile);
    EXPECT_EQ(FolderListing(folder.path()), "dario.ini\n");

    holder.CloseInput();
    ASSERT_EQ(holder.WaitForEnd(std::chrono::seconds(20)), "exited 0");
    const users::Status later = users::WriteIni("Char1", "Gold", "4242", file);
    ASSERT_TRUE(later.ok) << later.reason;
    EXPECT_EQ(ReadBytes(file), kSaved);
    EXPECT_EQ(FolderListing(folder.path()), "dario.ini\n");
}

// ---- A swap that stops half-way

// The swap moves the old file aside, then the new one into its name. Here
// the new one cannot move (a program holds it without sharing its
// deletion, as a scanner may): the old file, the very same one, goes back,
// and the save writes it in place instead; nothing of it is left behind.
TEST(WindowsSwap, ANewFileThatCannotComeInPutsTheOldFileBackAndWritesIt) {
    TempFolder folder;
    const fs::path file = folder / "dario.ini";
    WriteBytes(file, std::string(kProfile));
    const std::uint64_t index = FileIndex(file);
    ASSERT_NE(index, 0U);
    HeldHandle scanner;
    int swaps = 0;
    users::Status status;
    {
        const Hooks hooks({[&] {
            if (swaps++ == 0) {
                const fs::path fresh = HelperEndingIn(file, L".new");
                ASSERT_FALSE(fresh.empty()) << FolderListing(folder.path());
                // Gone with this handle, which no deletion but its own may pass.
                scanner.Reset(::CreateFileW(fresh.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr));
                ASSERT_TRUE(scanner.valid()) << "error " << ::GetLastError();
            }
        }});
        status = users::WriteIni("Char1", "Gold", "4242", file);
    }
    scanner.Close();
    EXPECT_EQ(swaps, 2) << "a swap, then the write in place";
    ASSERT_TRUE(status.ok) << status.reason;
    EXPECT_EQ(ReadBytes(file), kSaved);
    EXPECT_EQ(FileIndex(file), index) << "another file stands in the user file's place";
    EXPECT_EQ(FolderListing(folder.path()), "dario.ini\n");
}

// ---- A writer of the old file

// A server that holds the file open for writing is never swapped away
// from: the save writes in place, and what the server writes later through
// the handle it kept lands in the file at the name, beside the change.
TEST(WindowsServer, HoldingTheFileForWritingIsWrittenInPlaceAndItsLateWriteKept) {
    TempFolder folder;
    const fs::path file = folder / "dario.ini";
    WriteBytes(file, std::string(kProfile));
    const std::uint64_t index = FileIndex(file);
    HeldHandle server;
    int looks = 0;
    int waited = 0;
    users::Status status;
    {
        const Hooks hooks({[&] {
                               if (looks++ == 0) {
                                   server.Reset(::CreateFileW(file.c_str(), FILE_APPEND_DATA, kShareAll, nullptr,
                                                              OPEN_EXISTING, 0, nullptr));
                                   ASSERT_TRUE(server.valid()) << "error " << ::GetLastError();
                               }
                           },
                           {}, [&] { ++waited; }});
        status = users::WriteIni("Char1", "Gold", "4242", file);
    }
    ASSERT_TRUE(status.ok) << status.reason;
    EXPECT_EQ(waited, 0);
    const std::string late = "Late=1\r\n";
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(server.get(), late.data(), static_cast<DWORD>(late.size()), &written, nullptr));
    server.Close();
    EXPECT_EQ(ReadBytes(file), std::string(kSaved) + "Late=1\r\n");
    EXPECT_EQ(FileIndex(file), index) << "another file stands in the user file's place";
    EXPECT_EQ(FolderListing(folder.path()), "dario.ini\n");
}

// ---- What the file carries beside its bytes

DWORD ShownAttributes(const fs::path& file) {
    constexpr DWORD kShown = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY |
                             FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    return ::GetFileAttributesW(file.c_str()) & kShown;
}

// The new file is hidden while it is a helper; it takes the user file's own
// attributes when it takes its place, and a file a save makes is not hidden.
TEST(WindowsAttributes, AreTheUserFilesOwnNeverTheHelpers) {
    TempFolder folder;
    const fs::path plain = folder / "plain.ini";
    const fs::path hidden = folder / "hidden.ini";
    const fs::path unindexed = folder / "unindexed.ini";
    for (const fs::path& file : {plain, hidden, unindexed}) {
        WriteBytes(file, std::string(kProfile));
    }
    ASSERT_TRUE(::SetFileAttributesW(plain.c_str(), FILE_ATTRIBUTE_NORMAL));
    ASSERT_TRUE(::SetFileAttributesW(hidden.c_str(), FILE_ATTRIBUTE_HIDDEN));
    ASSERT_TRUE(::SetFileAttributesW(unindexed.c_str(), FILE_ATTRIBUTE_NOT_CONTENT_INDEXED));
    const bool keepsIndexing = ShownAttributes(unindexed) == FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    for (const fs::path& file : {plain, hidden, unindexed}) {
        const users::Status status = users::WriteIni("Char1", "Gold", "4242", file);
        ASSERT_TRUE(status.ok) << status.reason;
        EXPECT_EQ(ReadBytes(file), kSaved);
    }
    const users::Status made = users::WriteIni("Char1", "Gold", "1", folder / "made.ini");
    ASSERT_TRUE(made.ok) << made.reason;

    EXPECT_EQ(ShownAttributes(plain), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_EQ(ShownAttributes(hidden), static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
    if (keepsIndexing) {
        EXPECT_EQ(ShownAttributes(unindexed),
                  static_cast<DWORD>(FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_ARCHIVE));
    } else {
        std::printf("this file system keeps no not-content-indexed attribute: only hidden and archive checked\n");
    }
    EXPECT_EQ(ShownAttributes(folder / "made.ini") & FILE_ATTRIBUTE_HIDDEN, 0U);
    EXPECT_EQ(FolderListing(folder.path()), "hidden.ini\nmade.ini\nplain.ini\nunindexed.ini\n");
}

std::string AccessListOf(const fs::path& file) {
    HeldHandle h(::CreateFileW(file.c_str(), READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
    DWORD needed = 0;
    ::GetKernelObjectSecurity(h.get(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    std::vector<BYTE> descriptor(needed);
    wchar_t* text = nullptr;
    if (needed == 0 ||
        !::GetKernelObjectSecurity(h.get(), DACL_SECURITY_INFORMATION, descriptor.data(), needed, &needed) ||
        !::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.data(), SDDL_REVISION_1,
                                                                DACL_SECURITY_INFORMATION, &text, nullptr)) {
        return "<unreadable>";
    }
    const std::wstring wide(text);
    ::LocalFree(text);
    return std::string(wide.begin(), wide.end());  // SDDL is ASCII
}

std::wstring CurrentUserSid() {
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    HeldHandle owned(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    wchar_t* text = nullptr;
    if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size) ||
        !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        return {};
    }
    std::wstring sid(text);
    ::LocalFree(text);
    return sid;
}

// The new file is made in the saves' folder with the rights any new file
// gets there; the user file's own rights go over to it, whatever they are.
TEST(WindowsRights, TheUserFilesAccessListStaysWithIt) {
    TempFolder folder;
    const fs::path file = folder / "dario.ini";
    WriteBytes(file, std::string(kProfile));
    WriteBytes(folder / "fresh.ini", "");
    const std::wstring me = CurrentUserSid();
    ASSERT_FALSE(me.empty());
    // Only the system and this account, nothing inherited: no new file has that.
    const std::wstring own = L"D:P(A;;FA;;;SY)(A;;FA;;;" + me + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(own.c_str(), SDDL_REVISION_1, &descriptor,
                                                                       nullptr));
    const bool set = ::SetFileSecurityW(file.c_str(), DACL_SECURITY_INFORMATION, descriptor);
    ::LocalFree(descriptor);
    ASSERT_TRUE(set);
    const std::string before = AccessListOf(file);
    ASSERT_NE(before, AccessListOf(folder / "fresh.ini")) << "the file's own rights are those of any new file";
    fs::remove(folder / "fresh.ini");

    const users::Status status = users::WriteIni("Char1", "Gold", "4242", file);
    ASSERT_TRUE(status.ok) << status.reason;
    EXPECT_EQ(ReadBytes(file), kSaved);
    EXPECT_EQ(AccessListOf(file), before);
    EXPECT_EQ(FolderListing(folder.path()), "dario.ini\n");
}

// ---- Names

// Windows finds a file whatever the case of the name it is given; the save
// writes that file and leaves its name as the folder holds it, so that a
// server that asks for the exact name still finds it.
TEST(WindowsNames, ANameInAnotherCaseSavesTheFileUnderItsOwnName) {
    TempFolder folder;
    WriteBytes(folder / "dario.ini", std::string(kProfile));
    const users::Status status = users::WriteIni("Char1", "Gold", "4242", folder / "DARIO.INI");
    ASSERT_TRUE(status.ok) << status.reason;
    EXPECT_EQ(FolderListing(folder.path()), "dario.ini\n");
    EXPECT_EQ(ReadBytes(folder / "dario.ini"), kSaved);
}

// The journal of an in-place save of dario.ini is the journal of every
// spelling of that name: a read through another spelling, made while the
// save is under way (its lock held, its journal on disk), finds it, cannot
// settle it, and says so.
TEST(WindowsNames, AnotherSpellingFindsTheSameJournal) {
    TempFolder folder;
    WriteBytes(folder / "dario.ini", std::string(kProfile));
    std::string warning;
    const Hooks hooks(
        {.beforeSwap = [&] { warning = users::ReadUserFile(folder / "DARIO.INI").warning; }, .inPlace = true});
    const users::Status status = users::WriteIni("Char1", "Gold", "4242", folder / "dario.ini");
    ASSERT_TRUE(status.ok) << status.reason;
    EXPECT_EQ(warning, "an interrupted save of this file could not be settled, so what was read may be cut short");
    EXPECT_EQ(ReadBytes(folder / "dario.ini"), kSaved);
    EXPECT_EQ(FolderListing(folder.path()), "dario.ini\n");
}

}  // namespace
#endif
