// One user's file as the account and character windows see it: what they
// loaded, and the saves and clears made from their boxes. A save writes only
// what the administrator changed, in one atomic change, so that whatever the
// server wrote meanwhile stays.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account.h"
#include "character.h"
#include "file_access.h"
#include "status.h"
#include "user_file.h"

namespace users {

// A value the administrator changed that the file also changed meanwhile,
// to something else.
struct Conflict {
    std::string key;
    std::string inFile;
    std::string inBox;
    bool secret = false;  // the password: never to be shown
    friend bool operator==(const Conflict&, const Conflict&) = default;
};

struct SaveOutcome {
    Status status;                    // failed: nothing was written
    std::vector<Conflict> conflicts;  // not empty: nothing was written; ask, then save again accepting them
};

enum class ClearResult { Cleared, SlotChanged, Failed };

struct ClearOutcome {
    ClearResult result = ClearResult::Cleared;
    std::string reason;   // Failed
    std::string nowName;  // SlotChanged: the name in the slot now, empty for an empty slot
    std::string warning;  // Cleared: what the administrator should still know
};

// One value to store, under the keys the core tables give it.
struct ValueChange {
    std::string_view section;
    std::string_view readKey;
    std::string_view writtenKey;
    std::string value;
    bool flag = false;    // the ban flag, given as "0" or "1": compared by what it means
    bool secret = false;  // the password: a refusal shows nothing of it
};

// Reads the file once and hands its bytes to `use` (a view that lasts for the
// call); a file that cannot be read is a failure with its reason. The bytes
// go into `spare`'s memory and stay there for the next read, so that reading
// a large file again costs no fresh memory.
[[nodiscard]] Status ReadProfile(const UserFile& file, std::string& spare,
                                 const std::function<void(const ProfileText&)>& use);

namespace platform {
class FolderHandle;
}

// The users folder held open while many user files are read one after
// another: each is opened by its name there, without a walk down the
// whole path.
class UserFolderReader {
public:
    explicit UserFolderReader(const std::filesystem::path& usersFolder);
    UserFolderReader(const UserFolderReader&) = delete;
    UserFolderReader& operator=(const UserFolderReader&) = delete;
    ~UserFolderReader();

    // As ReadProfile, for the file of `entry`.
    [[nodiscard]] Status Read(const UserEntry& entry, std::string& spare,
                              const std::function<void(const ProfileText&)>& use) const;

private:
    std::unique_ptr<platform::FolderHandle> folder_;
};

struct ChangeOutcome {
    Status status;  // failed: nothing was written
    // The changes whose value differed from the file's, by their index,
    // with the value the file held (in the form the change compares).
    std::vector<std::pair<std::size_t, std::string>> changed;
};

// Stores each value that differs from what the file holds at the moment of
// the change, in one atomic change of the file's current bytes, in the order
// given; values the file holds already are not written. Nothing loaded
// earlier is assumed, so there is nothing to ask about. A missing file is
// not made anew. With `dryRun` everything is checked and nothing written.
[[nodiscard]] ChangeOutcome ChangeValues(const UserFile& file, const std::vector<ValueChange>& changes,
                                         bool dryRun = false);

class UserDocument {
public:
    UserDocument(UserFile file, std::string entry) : file_(std::move(file)), entry_(std::move(entry)) {}

    [[nodiscard]] const UserFile& File() const { return file_; }
    [[nodiscard]] const std::string& Entry() const { return entry_; }

    // Reads the file once for the account and the slot names.
    [[nodiscard]] Status LoadAccount();
    [[nodiscard]] const AccountInfo& Account() const { return account_; }
    // As the slot buttons name them: from the load, changed only by clears.
    [[nodiscard]] const std::string& SlotName(CharacterSlot slot) const;

    // Reads the file once for one slot, which becomes the slot shown.
    [[nodiscard]] Status LoadSlot(CharacterSlot slot);
    [[nodiscard]] std::optional<CharacterSlot> ShownSlot() const { return shown_; }
    [[nodiscard]] const CharacterRecord& Character() const { return character_; }

    // Saves the boxes; `accepted` are conflicts the administrator agreed to
    // overwrite. On success the loaded values are the file's new state.
    [[nodiscard]] SaveOutcome SaveAccount(const AccountInfo& boxes, const std::vector<Conflict>& accepted = {});
    [[nodiscard]] SaveOutcome SaveCharacter(const CharacterRecord& boxes, const std::vector<Conflict>& accepted = {});

    // Clears the slot if it still holds the character its button names.
    [[nodiscard]] ClearOutcome ClearSlot(CharacterSlot slot);

private:
    class Spares;

    UserFile file_;
    std::string entry_;
    AccountInfo account_;
    std::array<std::string, 3> slotNames_;
    std::optional<CharacterSlot> shown_;
    CharacterRecord character_;
    // Memory lent from one read or save to the next: a large file then
    // costs no fresh memory each time.
    std::string readSpare_;
    std::string writeSpare_;
    std::string displacedSpare_;
};

}  // namespace users
