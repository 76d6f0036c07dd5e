// The texts the program shows an administrator, shared by the windows and
// the command line so that both word a refusal alike.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace texts {

inline constexpr std::string_view kNoUsersFolder =
    "The folder of Users Not Found please place the programme in the folder your Server";

// The users folder refused where it is, with the folder's path after it.
inline constexpr std::string_view kUsersFolderLink =
    "The Users folder is a link, which this tool never follows: put the folder itself in its place. The link: ";
inline constexpr std::string_view kUsersFolderOpenToAll =
    "The Users folder can be changed by every account on this machine, so the tool does not work in it as root: "
    "close it to other accounts (chmod o-w). The folder: ";

[[nodiscard]] inline std::string Joined(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (const std::string_view part : parts) {
        text += part;
    }
    return text;
}

[[nodiscard]] inline std::string ReadFailed(std::string_view entry, std::string_view reason) {
    return Joined({"The user file ", entry, " could not be read: ", reason});
}

[[nodiscard]] inline std::string SaveFailed(std::string_view entry, std::string_view reason) {
    return Joined({"The changes could not be saved in ", entry, ": ", reason});
}

[[nodiscard]] inline std::string ReadWithWarning(std::string_view entry, std::string_view warning) {
    return Joined({"The user file ", entry, " was read, with a warning: ", warning});
}

// A change that is in the file, with what the administrator should still know.
[[nodiscard]] inline std::string SavedWithWarning(std::string_view entry, std::string_view warning) {
    return Joined({"The changes were saved in ", entry, ", with a warning: ", warning});
}

[[nodiscard]] inline std::string Deleted(std::string_view character) {
    return Joined({"The Character ", character, " It was Deleted With Success"});
}

[[nodiscard]] inline std::string DeleteFailed(std::string_view character, std::string_view reason) {
    return Joined({"The Character ", character, " could not be Deleted: ", reason});
}

// `nowName` empty: the slot is empty now.
[[nodiscard]] inline std::string SlotChanged(std::string_view character, std::string_view nowName) {
    return nowName.empty()
               ? Joined({"The Character ", character, " was not Deleted: the slot is now empty"})
               : Joined({"The Character ", character, " was not Deleted: the slot now holds the character ", nowName});
}

// The windows run as root from a place another account can change (the
// executable, or a folder on its way): that account would run its own code
// as root, through the executable or what Qt loads beside it.
// `changeable` empty: the executable's own path could not be told.
[[nodiscard]] inline std::string ChangeableProgram(std::string_view changeable) {
    return Joined({"The programme runs as root, but another account can change ",
                   changeable.empty() ? std::string_view("the programme's own file") : changeable,
                   ", and could so make root run its code. Install the programme in a folder only root can change "
                   "(for example /usr/bin or /usr/local/bin) and start that copy with --server SERVER_FOLDER, "
                   "for example: users_admin --server /srv/lumora"});
}

// The windows' command line: what they take besides Qt's own options.
inline constexpr std::string_view kWindowsUsage =
    "The programme takes --server SERVER_FOLDER (or --server=SERVER_FOLDER), the folder that holds Users, "
    "besides Qt's own options such as -platform.";

[[nodiscard]] inline std::string UnknownArgument(std::string_view argument) {
    return Joined({"The programme does not know the argument \"", argument, "\". ", kWindowsUsage});
}

inline constexpr std::string_view kServerFolderMissing =
    "--server needs the server folder after it: --server SERVER_FOLDER.";

}  // namespace texts
