// How the core words a failed file operation for the administrator.
#pragma once

#include <string>

#include "file_access.h"
#include "platform.h"
#include "status.h"

namespace users {

[[nodiscard]] std::string ReadFailureReason(const platform::ReadResult& read);
[[nodiscard]] std::string UpdateFailureReason(const UpdateResult& result);
// Success, success with a warning (written, but not confirmed by the disk),
// or failure with its reason.
[[nodiscard]] Status StatusOf(const UpdateResult& result);

// Told once where the file system could not exchange two files (a save's
// Status says `renamed`).
inline constexpr std::string_view kRenamedNotice =
    "this file system cannot exchange two files, so the save renamed its new file over the old one: a write "
    "another program made to the old file at that moment may be missing";
// What a save's message should add: its warning, and the notice above.
[[nodiscard]] std::string SaveWarning(const Status& status);

}  // namespace users
