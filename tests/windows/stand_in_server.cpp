// A stand-in for the game server, run as a process of its own by the window
// tests: it changes a user file the ways the server does, taking no lock.
//   stand_in_server in-place FILE BYTES   rewrites FILE from its start
//   stand_in_server replace FILE BYTES    renames a new file over FILE
//   stand_in_server remove FILE
// BYTES names a file that holds the new content.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32

// The words of the command line as the system holds them: names beyond the
// ANSI code page survive.
std::vector<fs::path> Words() {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<fs::path> words;
    for (int i = 1; wide != nullptr && i < count; ++i) {
        words.emplace_back(wide[i]);
    }
    ::LocalFree(wide);
    return words;
}

// Opened sharing everything: the stand-in never refuses the tool an open.
bool WriteFile(const fs::path& file, const std::string& bytes, bool create) {
    const HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, create ? CREATE_ALWAYS : TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD put = 0;
    const bool written = bytes.empty() || (::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &put,
                                                       nullptr) &&
                                           put == bytes.size());
    return ::CloseHandle(h) && written;
}

bool Replace(const fs::path& from, const fs::path& to) {
    return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool Remove(const fs::path& file) { return ::DeleteFileW(file.c_str()) != 0; }

#else

std::vector<fs::path> Words(int argc, char** argv) {
    std::vector<fs::path> words;
    for (int i = 1; i < argc; ++i) {
        words.emplace_back(argv[i]);
    }
    return words;
}

bool WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteFile(const fs::path& file, const std::string& bytes, bool create) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | (create ? O_CREAT : 0), 0644);
    if (fd < 0) {
        return false;
    }
    const bool written = WriteAll(fd, bytes);
    return ::close(fd) == 0 && written;
}

bool Replace(const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

bool Remove(const fs::path& file) { return ::unlink(file.c_str()) == 0; }

#endif

}  // namespace

int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifdef _WIN32
    const std::vector<fs::path> words = Words();
#else
    const std::vector<fs::path> words = Words(argc, argv);
#endif
    if (words.size() < 2) {
        std::fprintf(stderr, "usage: stand_in_server in-place|replace|remove FILE [BYTES]\n");
        return 2;
    }
    const fs::path::string_type& way = words[0].native();
    const fs::path& file = words[1];
    if (way == fs::path("remove").native()) {
        return Remove(file) ? 0 : 1;
    }
    if (words.size() < 3) {
        return 2;
    }
    std::ifstream in(words[2], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        return 1;
    }
    if (way == fs::path("in-place").native()) {
        return WriteFile(file, bytes, false) ? 0 : 1;
    }
    if (way == fs::path("replace").native()) {
        fs::path next = file;
        next += ".server-new";
        return WriteFile(next, bytes, true) && Replace(next, file) ? 0 : 1;
    }
    return 2;
}
