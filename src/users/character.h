// Loading, saving and clearing one character slot of a user file.
#pragma once

#include "status.h"
#include "user_file.h"

namespace users {

[[nodiscard]] CharacterRecord LoadCharacter(const UserFile& file, CharacterSlot slot);

// Writes the 26 values, or nothing when one cannot be stored.
Status SaveCharacter(const UserFile& file, CharacterSlot slot, const CharacterRecord& record);

// Writes an empty name and "0" under each other key.
Status DeleteCharacter(const UserFile& file, CharacterSlot slot);

}  // namespace users
