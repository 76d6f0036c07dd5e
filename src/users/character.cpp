/*
 * Carries one character slot between the file's text and a record. A read fills the fields through
 * the slot's prepared query, a save turns them into a list of writes, and both find each field
 * through the member pointers in kCharacterKeys.
 */
#include "character.h"

namespace users {

namespace {

// One query for each slot's 26 keys, made ready once.
const ProfileQuery& SlotQuery(CharacterSlot slot) {
    static const struct Queries {
        static std::vector<ProfileQuery::Section> Of(CharacterSlot slot) {
            std::vector<std::string_view> keys;
            for (const CharacterKey& key : kCharacterKeys) {
                keys.push_back(key.readKey);
            }
            return {{slot.Section(), std::move(keys)}};
        }
        ProfileQuery one{Of(kCharacterSlots[0])};
        ProfileQuery two{Of(kCharacterSlots[1])};
        ProfileQuery three{Of(kCharacterSlots[2])};
    } queries;
    return slot.Number() == 1 ? queries.one : slot.Number() == 2 ? queries.two : queries.three;
}

}  // namespace

void CharacterInto(const ProfileText& text, CharacterSlot slot, CharacterRecord& record, CharacterMarks* marks) {
    // A key the file lacks must end up empty, not keep what a reused record held.
    for (const CharacterKey& key : kCharacterKeys) {
        (record.*key.field).clear();
    }
    if (marks != nullptr) {
        *marks = {};
    }
    // Keys were pushed in kCharacterKeys' order, so i picks both the field and its mark bit.
    SlotQuery(slot).Read(text, [&](std::size_t, std::size_t i, const ProfileQuery::Found& found) {
        if (!found.value) {
            return;  // an entry without "=" reads as none
        }
        (record.*kCharacterKeys[i].field).assign(*found.value);
        if (marks != nullptr) {
            marks->present.set(i);
            marks->cut.set(i, found.cut);
        }
    });
}

std::vector<IniWrite> CharacterWrites(CharacterSlot slot, const CharacterRecord& record) {
    std::vector<IniWrite> writes;
    writes.reserve(kCharacterWriteOrder.size());
    // The order holds indexes into kCharacterKeys; a save uses writtenKey where a read uses
    // readKey.
    for (const std::size_t index : kCharacterWriteOrder) {
        const CharacterKey& key = kCharacterKeys[index];
        writes.push_back({slot.Section(), key.writtenKey, record.*key.field});
    }
    return writes;
}

CharacterRecord ClearedCharacter() {
    CharacterRecord cleared;
    for (const CharacterKey& key : kCharacterKeys) {
        (cleared.*key.field).assign(1, '0');
    }
    // Must follow the loop, which put "0" in the name too; an unused slot's name is empty.
    cleared.Nome.clear();
    return cleared;
}

}  // namespace users
