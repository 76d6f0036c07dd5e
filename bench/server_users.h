// What the command-line benchmarks share: the user files of a large users
// folder, as the server writes them, and whole runs of a program.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bench_support {

inline constexpr const char* kSlotKeys[] = {
    "Nome",  "Dir",   "Map", "MvSpeed", "X",   "Y",    "ClassID", "HP",     "SP",     "MaxHP",  "MaxSP",  "Agi",    "Pdef",
    "Mdef",  "Str",   "Int", "Dex",     "Level", "Exp", "Chara",  "Gold",   "Weapon", "Armor1", "Armor2", "Armor3", "Armor4"};

// The name of user `user`'s file: user00042.ini.
inline std::string UserFileName(int user) {
    char name[32];
    std::snprintf(name, sizeof name, "user%05d.ini", user);
    return name;
}

// A user file as the server keeps it: CRLF, the account, then three slots.
inline std::string UserFileText(int user) {
    char id[16];
    std::snprintf(id, sizeof id, "%05d", user);
    std::string text = std::string("[Generale]\r\nUsername=player") + id + "\r\nPassword=Quartz-Lantern-" + id +
                       "\r\nEmail=player" + id + "@mail.example\r\nGroup=Player\r\nBan=0\r\n";
    for (int slot = 1; slot <= 3; ++slot) {
        text += "\r\n[Char" + std::to_string(slot) + "]\r\n";
        for (const char* key : kSlotKeys) {
            const std::string value = std::string(key) == "Nome"
                                          ? (slot == 1 ? std::string("hero") + id : "Mage" + std::to_string(slot))
                                          : std::to_string(user % 97 + slot * 7);
            text += std::string(key) + "=" + value + "\r\n";
        }
    }
    return text;
}

// A whole program run, its output into `out` (a file), waited for: its
// exit code, or -1.
inline int RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

inline std::size_t LinesOfFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return static_cast<std::size_t>(
        std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

}  // namespace bench_support
