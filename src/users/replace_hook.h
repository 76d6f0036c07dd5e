// The tests' seam in the replace step, shared by both platform sides.
#pragma once

namespace users::platform {

// Runs the hook that SetBeforeReplaceHook set, if any.
void RunBeforeReplaceHook();

}  // namespace users::platform
