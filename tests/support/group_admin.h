// An administrator in the server's group, as a game host has one: the
// server's account owns the server folder, Users and every user file, which
// its group may write, and the program runs as another account of that
// group. That account cannot give a new file the owner of the file it
// replaces, so its saves write the user file in place.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"

namespace testing_support {

inline constexpr unsigned kServerAccount = 65534;  // nobody
inline constexpr unsigned kServerGroup = 65534;    // nogroup
inline constexpr unsigned kGroupAdmin = 65533;     // a bare account number, in the server's group only

// Why the program cannot be run as the group's administrator here; empty when it can.
[[nodiscard]] inline std::string WhyNoGroupAdmin() {
    if (::geteuid() != 0) {
        return "the suite does not run as root, which alone can run the program as another account";
    }
    if (e2e::FindOnPath("setpriv").empty()) {
        return "setpriv is not installed (util-linux)";
    }
    return {};
}

// Gives `folder` and everything in it to the server's account, its group
// allowed to write it; the folders above it (to the temporary folder's own)
// are opened for passing through.
inline void GiveToServerAccount(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    const auto give = [](const fs::path& path, bool isFolder) {
        if (::lchown(path.c_str(), kServerAccount, kServerGroup) != 0 ||
            ::chmod(path.c_str(), isFolder ? 02775 : 0664) != 0) {
            throw fs::filesystem_error("cannot give to the server's account", path,
                                       std::error_code(errno, std::generic_category()));
        }
    };
    give(folder, true);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        give(entry.path(), entry.is_directory());
    }
    for (fs::path up = folder.parent_path(); up != fs::temp_directory_path() && up.has_relative_path();
         up = up.parent_path()) {
        fs::permissions(up, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    }
}

// `argv` run as the group's administrator.
[[nodiscard]] inline std::vector<std::string> AsGroupAdmin(std::vector<std::string> argv) {
    std::vector<std::string> words = {"setpriv", "--reuid=" + std::to_string(kGroupAdmin),
                                      "--regid=" + std::to_string(kServerGroup), "--clear-groups", "--"};
    words.insert(words.end(), argv.begin(), argv.end());
    return words;
}

}  // namespace testing_support
