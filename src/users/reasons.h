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

}  // namespace users
