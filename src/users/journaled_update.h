// The one way a user file is changed: an edit of its current bytes made as
// one atomic change, journaled under the file's lock before it is put in
// place. The windows' saves and the command line's changes both go through it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_access.h"
#include "profile.h"
#include "status.h"
#include "user_model.h"

namespace users {

inline constexpr std::string_view kVanished = "the file no longer exists";

// What the file holds for a value, in the form the value compares: the ban
// flag by what it means ("1" or "0"), any other as it is, empty for none.
[[nodiscard]] std::string ValueInFile(const std::optional<std::string>& entry, bool flag);

// What a file holds for each key of some sections, numbered across them in
// their order: nothing for a key it lacks or holds without "=". Made once
// for a change, it reads the file before and after each try of the edit.
class Entries {
public:
    // The keys of one section must differ but for case; the names must
    // outlast it.
    explicit Entries(std::vector<ProfileQuery::Section> sections);
    [[nodiscard]] std::vector<std::optional<std::string>> In(const ProfileText& text) const;

private:
    static std::vector<std::size_t> FirstsOf(const std::vector<ProfileQuery::Section>& sections);

    // Each section's first place in the whole, then the whole's size; made
    // before query_ takes the sections.
    std::vector<std::size_t> firsts_;
    ProfileQuery query_;
};

// Gives in `bytes` the file's new bytes and sets `write` when there is
// something to write; a failure stops the change.
using ValueEdit = std::function<Status(const ProfileText& before, std::string& bytes, bool& write)>;

// Runs `edit` on the file's current bytes as one atomic change; a missing
// file is not made anew. `refresh` sees the file as it is afterwards: the
// new bytes, or the bytes read when nothing was written. With CheckOnly
// nothing is written, and what would stop the write is a failure.
[[nodiscard]] Status JournaledUpdate(const UserFile& file, UpdateSpares& spares, const ValueEdit& edit,
                                     const std::function<void(const ProfileText&)>& refresh,
                                     UpdateMode mode = UpdateMode::Replace);

}  // namespace users
