// A user file in the users folder of a temporary program folder.
#pragma once

#include <filesystem>
#include <string>

#include "startup.h"
#include "temp_folder.h"
#include "user_model.h"

namespace testing_support {

// Makes the users folder if need be; the file itself is not made.
inline users::UserFile UserFileIn(const TempFolder& program, const std::string& name) {
    std::filesystem::create_directories(program / "Users");
    return users::UserFile(users::UsersFolder(program.path()), users::UserEntry{name, std::filesystem::path(name).native()});
}

}  // namespace testing_support
