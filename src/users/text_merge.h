// Puts two sets of changes of one text together, line by line: what a save
// made of the file, and what the server wrote into it meanwhile.
#pragma once

#include <string>
#include <string_view>

namespace users {

struct Merged {
    std::string bytes;
    bool conflict = false;  // both changed the same lines: the server's lines were taken there
};

// `base` with the changes that turned it into `ours` and those that turned
// it into `theirs`. Lines end after LF, or after a CR not followed by LF.
[[nodiscard]] Merged MergeLines(std::string_view base, std::string_view ours, std::string_view theirs);

}  // namespace users
