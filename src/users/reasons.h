// How the core words a failed file operation for the administrator.
#pragma once

#include <string>

#include "platform.h"

namespace users {

[[nodiscard]] std::string ReadFailureReason(platform::Failure failure);
[[nodiscard]] std::string UpdateFailureReason(const platform::UpdateResult& result);

}  // namespace users
