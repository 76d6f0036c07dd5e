// Values stored by name, as the command line changes them: each compared with
// what the file holds at the moment of the change, nothing loaded before.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "status.h"
#include "user_model.h"

namespace users {

// One value to store, under the keys the core tables give it.
struct ValueChange {
    std::string_view section;
    std::string_view readKey;
    std::string_view writtenKey;
    std::string value;
    bool flag = false;    // the ban flag, given as "0" or "1": compared by what it means
    bool secret = false;  // the password: a refusal shows nothing of it
    // Set: written only while the file holds this value; otherwise left as
    // it is and named a conflict (an undo never overwrites a later change).
    std::optional<std::string> expected;
};

struct ChangeOutcome {
    Status status;  // failed: nothing was written
    // The changes whose value differed from the file's, by their index,
    // with the value the file held (in the form the change compares).
    std::vector<std::pair<std::size_t, std::string>> changed;
    // The changes left alone because the file no longer held what they
    // expected, with the value it holds.
    std::vector<std::pair<std::size_t, std::string>> conflicts;
};

// Stores each value that differs from what the file holds at the moment of
// the change, in one atomic change of the file's current bytes, in the order
// given; values the file holds already are not written. Nothing loaded
// earlier is assumed, so there is nothing to ask about. A missing file is
// not made anew. With `dryRun` everything is checked and nothing written.
[[nodiscard]] ChangeOutcome ChangeValues(const UserFile& file, const std::vector<ValueChange>& changes,
                                         bool dryRun = false);

}  // namespace users
