// One character slot as a state of the user file holds it, and what a clear writes.
#pragma once

#include <vector>

#include "profile.h"
#include "status.h"
#include "user_model.h"

namespace users {

// The slot's 26 values as one state of the file holds them, into a record
// that is already there; with `marks`, also which values the file holds and
// which it holds longer than a read gives.
void CharacterInto(const ProfileText& text, CharacterSlot slot, CharacterRecord& record,
                   CharacterMarks* marks = nullptr);

// The 26 writes of a slot save, in order.
[[nodiscard]] std::vector<IniWrite> CharacterWrites(CharacterSlot slot, const CharacterRecord& record);

// What a cleared slot holds: an empty name and "0" under each other key.
[[nodiscard]] CharacterRecord ClearedCharacter();

}  // namespace users
