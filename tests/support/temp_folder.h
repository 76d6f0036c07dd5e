// A fresh temporary folder for one test, removed afterwards, with small
// helpers to put bytes into files and take them out again.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace testing_support {

class TempFolder {
public:
    TempFolder() {
#ifdef _WIN32
        // No mkdtemp: a random name, taken only if nobody has it yet.
        std::random_device random;
        for (int tries = 0; path_.empty(); ++tries) {
            const auto candidate = std::filesystem::temp_directory_path() /
                                   ("users-admin-test-" + std::to_string(random()) + std::to_string(random()));
            if (std::filesystem::create_directory(candidate)) {
                path_ = candidate;
            } else if (tries == 100) {
                throw std::runtime_error("no temporary folder could be made");
            }
        }
#else
        std::string pattern = (std::filesystem::temp_directory_path() / "users-admin-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
#endif
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        std::error_code error;
        // Tests may leave folders without write or search permission behind.
        for (auto it = std::filesystem::recursive_directory_iterator(
                 path_, std::filesystem::directory_options::skip_permission_denied, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            if (it->is_directory(error) && !it->is_symlink(error)) {
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, error);
            }
        }
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     error);
        std::filesystem::remove_all(path_, error);
    }

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// `folder` / `name`, where the name is UTF-8 text on every platform.
inline std::filesystem::path Utf8Path(const std::filesystem::path& folder, std::string_view name) {
    return folder / std::u8string(name.begin(), name.end());
}

inline void WriteBytes(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

inline std::string ReadBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + file.string());
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes the file `size` bytes long; sparse where the file system allows.
inline void ResizeFile(const std::filesystem::path& file, std::uintmax_t size) {
#ifdef _WIN32
    // This MinGW's std::filesystem::resize_file stops short of a terabyte.
    const HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    const bool done = h != INVALID_HANDLE_VALUE && ::SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && ::SetEndOfFile(h);
    if (h != INVALID_HANDLE_VALUE) {
        ::CloseHandle(h);
    }
    if (!done) {
        throw std::runtime_error("cannot resize " + file.string());
    }
#else
    std::filesystem::resize_file(file, size);
#endif
}

// The names in a folder, sorted, for checking that nothing was left behind.
inline std::string FolderListing(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // The saves' own folder shows only by what it holds: nothing is left there.
        if (name == ".users-admin" && entry.is_directory()) {
            for (const auto& inner : std::filesystem::directory_iterator(entry.path())) {
                names.insert(name + "/" + inner.path().filename().string());
            }
        } else {
            names.insert(name);
        }
    }
    std::ostringstream out;
    for (const auto& name : names) {
        out << name << "\n";
    }
    return out.str();
}

}  // namespace testing_support
