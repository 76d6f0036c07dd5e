// How the windows start: the server folder the command line or the
// environment names, the plugins Qt may load, and the checks made before
// anything of the server folder is read.
#pragma once

#include <QStringList>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "program.h"

namespace windows {

// The words of the command line that are the program's own, Qt's taken out.
struct Arguments {
    std::optional<std::string> server;  // the last --server value; an empty one is none
    std::string refusal;                // why the words are refused; empty when they are not
};

// `words` without the program's name.
[[nodiscard]] Arguments ParseArguments(const std::vector<std::string>& words);

// --server, else USERS_ADMIN_SERVER (`environment`), else the program's own folder.
[[nodiscard]] std::filesystem::path ChosenServerFolder(const Arguments& arguments,
                                                       const std::optional<std::string>& environment,
                                                       const std::filesystem::path& programFolder);

// Made before QApplication, which must not be made before it: it settles
// the server folder, keeps Qt's plugins to the system's (on Windows to the
// program's own folder, beside Qt's DLLs) and to the folders the
// administrator's own QT_PLUGIN_PATH names, checks where the
// program runs when it runs as root, and starts reading the user list, so
// that a large users folder is read while the windowing system starts;
// not when the program must refuse to start.
class Launch {
public:
    Launch(int argc, char** argv);
    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;

    // Once QApplication took its own arguments out of argv: shows why the
    // program may not start and gives true, else false.
    [[nodiscard]] bool Refused(int argc, char** argv);

    [[nodiscard]] const std::filesystem::path& ServerFolder() const { return folder_; }
    // The list begun early; null when the program refuses to start.
    [[nodiscard]] EarlyUserList* EarlyList() { return early_ ? &*early_ : nullptr; }

private:
    std::filesystem::path folder_;
    QStringList pluginPaths_;
    std::optional<std::filesystem::path> changeable_;
    std::optional<EarlyUserList> early_;
};

}  // namespace windows
