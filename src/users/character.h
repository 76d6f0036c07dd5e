// Loading, saving and clearing one character slot of a user file.
#pragma once

#include <vector>

#include "profile.h"
#include "status.h"
#include "user_file.h"

namespace users {

// The slot's 26 values as one state of the file holds them.
[[nodiscard]] CharacterRecord CharacterFrom(const ProfileText& text, CharacterSlot slot);
// The same, into a record that is already there; with `marks`, also which
// values the file holds and which it holds longer than a read gives.
void CharacterInto(const ProfileText& text, CharacterSlot slot, CharacterRecord& record,
                   CharacterMarks* marks = nullptr);

// Reads the file once; a file that cannot be read gives empty values.
[[nodiscard]] CharacterRecord LoadCharacter(const UserFile& file, CharacterSlot slot);

// The 26 writes of a slot save, in order.
[[nodiscard]] std::vector<IniWrite> CharacterWrites(CharacterSlot slot, const CharacterRecord& record);

// What a cleared slot holds: an empty name and "0" under each other key.
[[nodiscard]] CharacterRecord ClearedCharacter();

// Writes the 26 values as one change, or nothing when one cannot be stored.
Status SaveCharacter(const UserFile& file, CharacterSlot slot, const CharacterRecord& record);

// Writes the cleared record into the slot.
Status DeleteCharacter(const UserFile& file, CharacterSlot slot);

}  // namespace users
