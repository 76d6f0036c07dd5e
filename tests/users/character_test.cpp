/*
 * Loads, saves and clears character slots through a document over a real file in a temporary
 * folder, then compares the file's bytes as well as the values read back. The expected record and
 * the section text are built from the same tag, so a value read from the wrong key or the wrong
 * slot shows up as a mismatch. Saving takes no slot number, so each test that saves first loads
 * the slot it means to write. The slot names, in turn, are looked at only after the account has
 * been loaded.
 */
#include <gtest/gtest.h>

#include <string>

#include "temp_folder.h"
#include "user_document.h"
#include "user_file_fixture.h"

namespace {

using testing_support::ReadBytes;
using testing_support::TempFolder;
using testing_support::UserFileIn;
using testing_support::WriteBytes;

using R = users::CharacterRecord;

// The optional is dereferenced unchecked, so n must be a number that FromNumber accepts; 0 or 4
// would be undefined behaviour.
users::CharacterSlot Slot(int n) { return *users::CharacterSlot::FromNumber(n); }

// A record whose 26 values all differ and name their key.
R Distinct(const std::string& tag) {
    // Designated initializers must keep the order in which the record declares its members.
    // Distinct("a") holds "aHP" in HP and "aSP" in SP, so two swapped keys cannot compare equal.
    return {.Nome = tag + "Nome",
            .Dir = tag + "Dir",
            .Map = tag + "Map",
            .MvSpeed = tag + "MvSpeed",
            .X = tag + "X",
            .Y = tag + "Y",
            .ClassID = tag + "ClassID",
            .HP = tag + "HP",
            .SP = tag + "SP",
            .MaxHP = tag + "MaxHP",
            .MaxSP = tag + "MaxSP",
            .Agi = tag + "Agi",
            .Pdef = tag + "Pdef",
            .Mdef = tag + "Mdef",
            .Str = tag + "Str",
            .Int = tag + "Int",
            .Dex = tag + "Dex",
            .Level = tag + "Level",
            .Exp = tag + "Exp",
            .Chara = tag + "Chara",
            .Gold = tag + "Gold",
            .Weapon = tag + "Weapon",
            .Armor1 = tag + "Armor1",
            .Armor2 = tag + "Armor2",
            .Armor3 = tag + "Armor3",
            .Armor4 = tag + "Armor4"};
}

// A slot as the server writes it, holding Distinct(tag): its keys as the
// server's files spell them, in the order a slot is read.
std::string SectionText(const std::string& section, const std::string& tag) {
    std::string text = "[" + section + "]\r\n";
    // Each value is the tag followed by the key, so these spellings must match the suffixes in
    // Distinct: tag "a" gives "HP=aHP", not "Hp=aHp".
    for (const char* key : {"Nome", "Dir", "Map", "MvSpeed", "X", "Y", "ClassID", "HP", "SP", "MaxHP", "MaxSP", "Agi",
                            "Pdef", "Mdef", "Str", "Int", "Dex", "Level", "Exp", "Chara", "Gold", "Weapon", "Armor1",
                            "Armor2", "Armor3", "Armor4"}) {
        text += std::string(key) + "=" + tag + key + "\r\n";
    }
    return text;
}

// A document over `bytes` in a fresh users folder.
struct CharacterFile {
    // Members are built in this order and destroyed in reverse: the file needs the folder, the
    // document needs the file, and the folder goes last. The bytes are written only after all
    // three exist.
    TempFolder program;
    users::UserFile file = UserFileIn(program, "u.ini");
    users::UserDocument document{file, "u.ini"};
    explicit CharacterFile(const std::string& bytes) { WriteBytes(file.Path(), bytes); }

    // The slot as the character window loads it.
    R Loaded(int slot) {
        // EXPECT rather than ASSERT, since ASSERT's bare return does not compile in a function
        // that returns a value. After a failed load the document's current record is still
        // returned.
        EXPECT_TRUE(document.LoadSlot(Slot(slot)).ok);
        return document.Character();
    }
};

TEST(CharacterSlot, OnlyOneToThree) {
    EXPECT_FALSE(users::CharacterSlot::FromNumber(0).has_value());
    EXPECT_FALSE(users::CharacterSlot::FromNumber(4).has_value());
    EXPECT_EQ(Slot(3).Section(), "Char3");
}

TEST(LoadSlot, EachSlotReadsOnlyItsOwnSection) {
    const std::string bytes = SectionText("Char1", "a") + SectionText("Char2", "b") + SectionText("Char3", "c");
    CharacterFile f(bytes);
    EXPECT_EQ(f.Loaded(1), Distinct("a"));
    EXPECT_EQ(f.Loaded(2), Distinct("b"));
    EXPECT_EQ(f.Loaded(3), Distinct("c"));
    EXPECT_EQ(ReadBytes(f.file.Path()), bytes);
}

TEST(LoadSlot, MissingSectionGivesEmptyValues) {
    CharacterFile f("[Char1]\r\nNome=x\r\n");
    // Slot 1 holds a name here, so a value leaking over from it would make the record differ from
    // an empty one.
    EXPECT_EQ(f.Loaded(2), R{});
}

TEST(SaveCharacter, CreatesTheSectionInWriteOrderWithWrittenKeyCase) {
    CharacterFile f("[Generale]\r\nUsername=ana\r\n");
    (void)f.Loaded(2);
    // The record goes to slot 2 because that was the last one loaded, even though the file has no
    // such section yet.
    ASSERT_TRUE(f.document.SaveCharacter(Distinct("v")).status.ok);
    // A new section has its own order, with Level, Gold and Chara straight after Nome, and its own
    // spelling, such as Hp and MaxSp.
    EXPECT_EQ(ReadBytes(f.file.Path()),
              "[Generale]\r\nUsername=ana\r\n[Char2]\r\nNome=vNome\r\nLevel=vLevel\r\nGold=vGold\r\n"
              "Chara=vChara\r\nDir=vDir\r\nMap=vMap\r\nMvSpeed=vMvSpeed\r\nX=vX\r\nY=vY\r\nClassID=vClassID\r\n"
              "Hp=vHP\r\nSp=vSP\r\nMaxHp=vMaxHP\r\nMaxSp=vMaxSP\r\nAgi=vAgi\r\nPdef=vPdef\r\nMdef=vMdef\r\n"
              "Str=vStr\r\nInt=vInt\r\nDex=vDex\r\nExp=vExp\r\nWeapon=vWeapon\r\nArmor1=vArmor1\r\n"
              "Armor2=vArmor2\r\nArmor3=vArmor3\r\nArmor4=vArmor4\r\n");
    // The keys just written as Hp and Sp load back into HP and SP, so the lookup must ignore case.
    EXPECT_EQ(f.Loaded(2), Distinct("v"));
}

TEST(SaveCharacter, ReplacesExistingEntriesKeepingTheirCase) {
    const std::string other = SectionText("Char1", "keep");
    CharacterFile f(other + SectionText("Char2", "old"));
    (void)f.Loaded(2);
    ASSERT_TRUE(f.document.SaveCharacter(Distinct("new")).status.ok);
    // Entries already there keep their place and spelling: HP stays HP, where a new section would
    // get Hp.
    EXPECT_EQ(ReadBytes(f.file.Path()), other + SectionText("Char2", "new"));
}

TEST(SaveCharacter, EmptyNameFreesTheSlotButKeepsTheRest) {
    CharacterFile f(SectionText("Char1", "x"));
    (void)f.Loaded(1);
    R record = Distinct("y");
    record.Nome.clear();
    ASSERT_TRUE(f.document.SaveCharacter(record).status.ok);
    // Only the name is emptied; the other 25 values must come back as "y" values.
    EXPECT_EQ(f.Loaded(1), record);
    ASSERT_TRUE(f.document.LoadAccount().ok);
    EXPECT_EQ(f.document.SlotName(Slot(1)), "");
}

TEST(ClearSlot, ClearsTheSlotInPlaceAndKeepsTheOthers) {
    CharacterFile f(SectionText("Char1", "a") + SectionText("Char3", "c"));
    ASSERT_TRUE(f.document.LoadAccount().ok);
    // The second argument is the name the slot holds in the file; a slot without a section passes
    // an empty one.
    ASSERT_EQ(f.document.ClearSlot(Slot(1), "aNome").result, users::ClearResult::Cleared);
    // The name becomes empty and the other values 0, in the section's existing order and spelling.
    // No Char2 section appears.
    EXPECT_EQ(ReadBytes(f.file.Path()), "[Char1]\r\nNome=\r\nDir=0\r\nMap=0\r\nMvSpeed=0\r\nX=0\r\nY=0\r\nClassID=0\r\nHP=0\r\nSP=0\r\nMaxHP=0\r\nMaxSP=0\r\nAgi=0\r\nPdef=0\r\nMdef=0\r\nStr=0\r\nInt=0\r\nDex=0\r\nLevel=0\r\nExp=0\r\nChara=0\r\nGold=0\r\nWeapon=0\r\nArmor1=0\r\nArmor2=0\r\nArmor3=0\r\nArmor4=0\r\n" + SectionText("Char3", "c"));
    // No second LoadAccount comes before this, so clearing must also update the name the document
    // keeps.
    EXPECT_EQ(f.document.SlotName(Slot(1)), "");
}

TEST(ClearSlot, MissingSectionGainsTheClearedSlot) {
    CharacterFile f("[Generale]\nUsername=a\n");
    ASSERT_TRUE(f.document.LoadAccount().ok);
    ASSERT_EQ(f.document.ClearSlot(Slot(3), "").result, users::ClearResult::Cleared);
    // The added lines end in a bare \n like the rest of this file, and follow the order and
    // spelling of a newly saved section.
    EXPECT_EQ(ReadBytes(f.file.Path()),
              "[Generale]\nUsername=a\n[Char3]\nNome=\nLevel=0\nGold=0\nChara=0\nDir=0\nMap=0\nMvSpeed=0\nX=0\n"
              "Y=0\nClassID=0\nHp=0\nSp=0\nMaxHp=0\nMaxSp=0\nAgi=0\nPdef=0\nMdef=0\nStr=0\nInt=0\nDex=0\nExp=0\n"
              "Weapon=0\nArmor1=0\nArmor2=0\nArmor3=0\nArmor4=0\n");
}

TEST(SaveCharacter, RefusedValueWritesNothing) {
    const std::string bytes = SectionText("Char1", "a");
    CharacterFile f(bytes);
    (void)f.Loaded(1);
    R record = Distinct("a");
    // Entries are one line each, so a value with a line break would spill into a second line.
    record.Armor4 = "line\nbreak";
    const users::Status status = f.document.SaveCharacter(record).status;
    EXPECT_FALSE(status.ok);
    EXPECT_NE(status.reason.find("\"Armor4\""), std::string::npos) << status.reason;
    EXPECT_EQ(ReadBytes(f.file.Path()), bytes);
}

TEST(SaveCharacter, ReadOnlyFileReportsTheFailure) {
    const std::string bytes = SectionText("Char1", "a");
    CharacterFile f(bytes);
    (void)f.Loaded(1);
    // Set after the load, and leaving the owner's read permission so that the bytes can still be
    // compared below.
    std::filesystem::permissions(f.file.Path(), std::filesystem::perms::owner_read);
    const users::Status status = f.document.SaveCharacter(Distinct("b")).status;
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.reason, "the file is read-only");
    EXPECT_EQ(ReadBytes(f.file.Path()), bytes);
}

}  // namespace
