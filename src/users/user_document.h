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
#include "user_model.h"

namespace users {

// A value the administrator changed that the file also changed meanwhile,
// to something else, or removed.
struct Conflict {
    std::string key;
    std::string inFile;
    std::string inBox;
    bool secret = false;   // the password: never to be shown
    bool removed = false;  // the file no longer holds the key
    friend bool operator==(const Conflict&, const Conflict&) = default;
};

// How the administrator answered the conflicts of a save.
struct Answers {
    std::vector<Conflict> overwrite;  // the boxes' values are written over the file's
    std::vector<Conflict> keep;       // the file's values stay, the other values are saved
};

struct SaveOutcome {
    Status status;                    // failed: nothing was written
    std::vector<Conflict> conflicts;  // not empty: nothing was written; ask, then save again with the answers
    // A character save only: the slot no longer holds the character the
    // boxes show, and nothing was written. The name it holds now, empty for none.
    std::optional<std::string> slotNow;
};

// What a fresh read of the file changed in what the boxes started from.
// Fields are named by their place in kAccountKeys or kCharacterKeys.
struct Refresh {
    Status status;      // failed: the read failed, and nothing changed
    bool gone = false;  // failed because the file no longer exists
    // Fields whose box the administrator had not edited and whose value in
    // the file changed: they start from the new value now.
    std::vector<std::size_t> taken;
    // Fields the administrator edited whose value in the file is no longer
    // the one they started from: the file's value, nothing when removed.
    std::vector<std::pair<std::size_t, std::optional<std::string>>> differing;
    bool slotNamesChanged = false;  // the account: a slot was filled, emptied or renamed
    // The character: the slot no longer holds the character the boxes
    // show, and nothing changed. The name it holds now, empty for none.
    std::optional<std::string> slotNow;
};

enum class ClearResult { Cleared, SlotChanged, Failed };

struct ClearOutcome {
    ClearResult result = ClearResult::Cleared;
    std::string reason;   // Failed
    std::string nowName;  // SlotChanged: the name in the slot now, empty for an empty slot
    std::string warning;  // Cleared: what the administrator should still know
    bool renamed = false;  // Cleared: as Status::renamed
};

class UserDocument {
public:
    UserDocument(UserFile file, std::string entry) : file_(std::move(file)), entry_(std::move(entry)) {}

    [[nodiscard]] const UserFile& File() const { return file_; }
    [[nodiscard]] const std::string& Entry() const { return entry_; }

    // Reads the file once for the account and the slot names.
    [[nodiscard]] Status LoadAccount();
    [[nodiscard]] const AccountInfo& Account() const { return account_; }
    [[nodiscard]] const AccountMarks& AccountMarksNow() const { return accountMarks_; }
    // As the slot buttons name them: from the last read, or changed by a clear.
    [[nodiscard]] const std::string& SlotName(CharacterSlot slot) const;

    // Reads the file once for one slot, which becomes the slot shown; the
    // character it holds is the one the document stays with.
    [[nodiscard]] Status LoadSlot(CharacterSlot slot);
    [[nodiscard]] std::optional<CharacterSlot> ShownSlot() const { return shown_; }
    [[nodiscard]] const CharacterRecord& Character() const { return character_; }
    [[nodiscard]] const CharacterMarks& CharacterMarksNow() const { return characterMarks_; }

    // Reads the file again, beside boxes that hold `boxes`: every value whose
    // box still shows what it started from follows the file.
    [[nodiscard]] Refresh RefreshAccount(const AccountInfo& boxes);
    [[nodiscard]] Refresh RefreshCharacter(const CharacterRecord& boxes);

    // Saves what the administrator changed in the boxes, and the values the
    // file has never held; a value the file held once and no longer holds
    // stays removed. `answers` are the administrator's answers to conflicts
    // asked about. On success the loaded values are the file's new state.
    [[nodiscard]] SaveOutcome SaveAccount(const AccountInfo& boxes, const Answers& answers = {});
    // As SaveAccount, only while the slot still holds the character shown.
    [[nodiscard]] SaveOutcome SaveCharacter(const CharacterRecord& boxes, const Answers& answers = {});

    // Clears the slot if it still holds the character `expected` names.
    // With `dryRun` everything is checked and nothing written.
    [[nodiscard]] ClearOutcome ClearSlot(CharacterSlot slot, const std::string& expected, bool dryRun = false);

private:
    class Spares;

    // Reads the file for a refresh; `gone` tells a file that no longer exists.
    [[nodiscard]] Status Reread(bool& gone, const std::function<void(const ProfileText&)>& use);

    UserFile file_;
    std::string entry_;
    AccountInfo account_;
    // Which account values the file held at a read since the account was
    // loaded (held once: a key that goes was removed), and which longer than
    // a read gives at the last read.
    AccountMarks accountMarks_;
    std::array<std::string, 3> slotNames_;
    std::optional<CharacterSlot> shown_;
    CharacterRecord character_;
    CharacterMarks characterMarks_;  // as accountMarks_, since the slot was loaded
    // Memory lent from one read or save to the next: a large file then
    // costs no fresh memory each time.
    std::string readSpare_;
    std::string writeSpare_;
    std::string displacedSpare_;
};

}  // namespace users
