#include <gtest/gtest.h>

#include <string>

#include "account.h"
#include "character.h"
#include "temp_folder.h"
#include "user_file_fixture.h"

namespace {

using testing_support::ReadBytes;
using testing_support::TempFolder;
using testing_support::UserFileIn;
using testing_support::WriteBytes;

using R = users::CharacterRecord;

users::CharacterSlot Slot(int n) { return *users::CharacterSlot::FromNumber(n); }

struct Key {
    const char* name;
    std::string R::*field;
};

// The keys of a slot as the server's files spell them, in the order a slot is read.
const Key kKeys[] = {
    {"Nome", &R::Nome},     {"Dir", &R::Dir},       {"Map", &R::Map},       {"MvSpeed", &R::MvSpeed},
    {"X", &R::X},           {"Y", &R::Y},           {"ClassID", &R::ClassID}, {"HP", &R::HP},
    {"SP", &R::SP},         {"MaxHP", &R::MaxHP},   {"MaxSP", &R::MaxSP},   {"Agi", &R::Agi},
    {"Pdef", &R::Pdef},     {"Mdef", &R::Mdef},     {"Str", &R::Str},       {"Int", &R::Int},
    {"Dex", &R::Dex},       {"Level", &R::Level},   {"Exp", &R::Exp},       {"Chara", &R::Chara},
    {"Gold", &R::Gold},     {"Weapon", &R::Weapon}, {"Armor1", &R::Armor1}, {"Armor2", &R::Armor2},
    {"Armor3", &R::Armor3}, {"Armor4", &R::Armor4},
};

// A record whose 26 values all differ and name their key.
users::CharacterRecord Distinct(const std::string& tag) {
    users::CharacterRecord record;
    for (const Key& key : kKeys) {
        record.*key.field = tag + key.name;
    }
    return record;
}

std::string SectionText(const std::string& section, const std::string& tag) {
    std::string text = "[" + section + "]\r\n";
    for (const Key& key : kKeys) {
        text += std::string(key.name) + "=" + tag + key.name + "\r\n";
    }
    return text;
}

TEST(CharacterSlot, OnlyOneToThree) {
    EXPECT_FALSE(users::CharacterSlot::FromNumber(0).has_value());
    EXPECT_FALSE(users::CharacterSlot::FromNumber(4).has_value());
    EXPECT_EQ(Slot(3).Section(), "Char3");
}

TEST(LoadCharacter, EachSlotReadsOnlyItsOwnSection) {
    TempFolder program;
    const auto file = UserFileIn(program, "u.ini");
    const std::string bytes = SectionText("Char1", "a") + SectionText("Char2", "b") + SectionText("Char3", "c");
    WriteBytes(file.Path(), bytes);
    EXPECT_EQ(users::LoadCharacter(file, Slot(1)), Distinct("a"));
    EXPECT_EQ(users::LoadCharacter(file, Slot(2)), Distinct("b"));
    EXPECT_EQ(users::LoadCharacter(file, Slot(3)), Distinct("c"));
    EXPECT_EQ(ReadBytes(file.Path()), bytes);
}

TEST(LoadCharacter, MissingSectionGivesEmptyValues) {
    TempFolder program;
    const auto file = UserFileIn(program, "u.ini");
    WriteBytes(file.Path(), "[Char1]\r\nNome=x\r\n");
    EXPECT_EQ(users::LoadCharacter(file, Slot(2)), users::CharacterRecord{});
}

TEST(SaveCharacter, CreatesTheSectionInWriteOrderWithWrittenKeyCase) {
    TempFolder program;
    const auto file = UserFileIn(program, "u.ini");
    WriteBytes(file.Path(), "[Generale]\r\nUsername=ana\r\n");
    ASSERT_TRUE(users::SaveCharacter(file, Slot(2), Distinct("v")).ok);
    EXPECT_EQ(ReadBytes(file.Path()),
              "[Generale]\r\nUsername=ana\r\n[Char2]\r\nNome=vNome\r\nLevel=vLevel\r\nGold=vGold\r\n"
              "Chara=vChara\r\nDir=vDir\r\nMap=vMap\r\nMvSpeed=vMvSpeed\r\nX=vX\r\nY=vY\r\nClassID=vClassID\r\n"
              "Hp=vHP\r\nSp=vSP\r\nMaxHp=vMaxHP\r\nMaxSp=vMaxSP\r\nAgi=vAgi\r\nPdef=vPdef\r\nMdef=vMdef\r\n"
              "Str=vStr\r\nInt=vInt\r\nDex=vDex\r\nExp=vExp\r\nWeapon=vWeapon\r\nArmor1=vArmor1\r\n"
              "Armor2=vArmor2\r\nArmor3=vArmor3\r\nArmor4=vArmor4\r\n");
    EXPECT_EQ(users::LoadCharacter(file, Slot(2)), Distinct("v"));
}

TEST(SaveCharacter, ReplacesExistingEntriesKeepingTheirCase) {
    TempFolder program;
    const auto file = UserFileIn(program, "u.ini");
    const std::string other = SectionText("Char1", "keep");
    WriteBytes(file.Path(), other + SectionText("Char2", "old"));
    ASSERT_TRUE(users::SaveCharacter(file, Slot(2), Distinct("new")).ok);
    EXPECT_EQ(ReadBytes(file.Path()), other + SectionText("Char2", "new"));
}

TEST(SaveCharacter, EmptyNameFreesTheSlotButKeepsTheRest) {
    TempFolder program;
    const auto file = UserFileIn(program, "u.ini");
    WriteBytes(file.Path(), SectionText("Char1", "x"));
    users::CharacterRecord record = Distinct("y");
    record.Nome.clear();
    ASSERT_TRUE(users::SaveCharacter(file, Slot(1), record).ok);
    EXPECT_EQ(users::LoadCharacter(file, Slot(1)), record);
    EXPECT_EQ(users::LoadAccount(file).slotNames[0], "");
}

TEST(DeleteCharacter, ClearsTheSlotAndKeepsTheSection) {
    TempFolder program;
    const auto file = UserFileIn(program, "u.ini");
    WriteBytes(file.Path(), SectionText("Char1", "a") + SectionText("Char3", "c"));
    ASSERT_TRUE(users::DeleteCharacter(file, Slot(1)).ok);
    users::CharacterRecord cleared = users::LoadCharacter(file, Slot(1));
    EXPECT_EQ(cleared.Nome, "");
    for (const Key& key : kKeys) {
        if (std::string_view(key.name) != "Nome") {
            EXPECT_EQ(cleared.*key.field, "0") << key.name;
        }
    }
    EXPECT_EQ(users::LoadCharacter(file, Slot(3)), Distinct("c"));
    EXPECT_NE(ReadBytes(file.Path()).find("[Char1]\r\nNome=\r\nDir=0\r\n"), std::string::npos);
}

TEST(DeleteCharacter, MissingSectionGainsTheClearedSlot) {
    TempFolder program;
    const auto file = UserFileIn(program, "u.ini");
    WriteBytes(file.Path(), "[Generale]\nUsername=a\n");
    ASSERT_TRUE(users::DeleteCharacter(file, Slot(3)).ok);
    EXPECT_EQ(ReadBytes(file.Path()),
              "[Generale]\nUsername=a\n[Char3]\nNome=\nLevel=0\nGold=0\nChara=0\nDir=0\nMap=0\nMvSpeed=0\nX=0\n"
              "Y=0\nClassID=0\nHp=0\nSp=0\nMaxHp=0\nMaxSp=0\nAgi=0\nPdef=0\nMdef=0\nStr=0\nInt=0\nDex=0\nExp=0\n"
              "Weapon=0\nArmor1=0\nArmor2=0\nArmor3=0\nArmor4=0\n");
}

TEST(SaveCharacter, RefusedValueWritesNothing) {
    TempFolder program;
    const auto file = UserFileIn(program, "u.ini");
    const std::string bytes = SectionText("Char1", "a");
    WriteBytes(file.Path(), bytes);
    users::CharacterRecord record = Distinct("b");
    record.Armor4 = "line\nbreak";
    const users::Status status = users::SaveCharacter(file, Slot(1), record);
    EXPECT_FALSE(status.ok);
    EXPECT_NE(status.reason.find("\"Armor4\""), std::string::npos) << status.reason;
    EXPECT_EQ(ReadBytes(file.Path()), bytes);
}

TEST(SaveCharacter, ReadOnlyFileReportsTheFailure) {
    TempFolder program;
    const auto file = UserFileIn(program, "u.ini");
    const std::string bytes = SectionText("Char1", "a");
    WriteBytes(file.Path(), bytes);
    std::filesystem::permissions(file.Path(), std::filesystem::perms::owner_read);
    const users::Status status = users::SaveCharacter(file, Slot(1), Distinct("b"));
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.reason, "the file is read-only");
    EXPECT_EQ(ReadBytes(file.Path()), bytes);
}

}  // namespace
