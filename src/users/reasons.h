// How the core words a failed file operation for the administrator.
#pragma once

#include <string>

#include "platform.h"

namespace users {

[[nodiscard]] std::string ReadFailureReason(const platform::ReadResult& read);
[[nodiscard]] std::string UpdateFailureReason(const platform::UpdateResult& result);

}  // namespace users
