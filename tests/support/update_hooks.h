// The save's hooks set for one scope, so that a test that ends early leaves
// none behind for the next.
#pragma once

#include <utility>

#include "file_access.h"

namespace testing_support {

class Hooks {
public:
    explicit Hooks(users::UpdateHooks hooks) { users::SetUpdateHooks(std::move(hooks)); }
    ~Hooks() { users::SetUpdateHooks({}); }
    Hooks(const Hooks&) = delete;
    Hooks& operator=(const Hooks&) = delete;
};

}  // namespace testing_support
