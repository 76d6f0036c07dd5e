#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "code_page.h"
#include "profile.h"
#include "temp_folder.h"

namespace {

using testing_support::FolderListing;
using testing_support::RowForThisRun;
using testing_support::TempFolder;
using testing_support::WriteBytes;

struct ReadCase {
    const char* name;
    std::string bytes;
    const char* section;
    const char* key;
    std::string expected;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }


void ExpectReadGives(const std::string& bytes, const std::string& section, const std::string& key,
                     const std::string& expected) {
    TempFolder folder;
    const auto file = folder / "user.ini";
    WriteBytes(file, bytes);
    EXPECT_EQ(users::ReadIni(section, key, "", file), expected);
    EXPECT_EQ(testing_support::ReadBytes(file), bytes) << "reading changed the file";
}

class ReadIniTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadIniTest, GivesTheValueTheServerWouldRead) {
    const ReadCase& c = GetParam();
    ExpectReadGives(c.bytes, c.section, c.key, c.expected);
}

const std::string k254(254, 'a');
const std::string k255 = std::string(254, 'b') + "Z";
const std::string k300 = std::string(254, 'c') + std::string(46, 'Y');

INSTANTIATE_TEST_SUITE_P(
    Files, ReadIniTest,
    ::testing::Values(
        ReadCase{"crlf", "[Generale]\r\nUsername=ana\r\nPassword=pw\r\n", "Generale", "Password", "pw"},
        ReadCase{"lf", "[Generale]\nUsername=ana\nPassword=pw\n", "Generale", "Password", "pw"},
        ReadCase{"lone_cr", "[Generale]\rUsername=ana\rPassword=pw\r", "Generale", "Password", "pw"},
        ReadCase{"mixed_endings", "[A]\r\nx=1\n[B]\ry=2\r\n", "B", "y", "2"},
        ReadCase{"no_final_line_ending", "[A]\r\nkey=last", "A", "key", "last"},
        ReadCase{"blanks_and_tabs_trimmed", "  [ Char1 ]\t\r\n \tNome \t= \t Hero Name \t\r\n", "Char1", "Nome",
                 "Hero Name"},
        ReadCase{"section_case_ignored", "[generale]\r\nusername=ana\r\n", "Generale", "Username", "ana"},
        ReadCase{"key_case_ignored", "[Char1]\r\nHp=10\r\n", "Char1", "HP", "10"},
        ReadCase{"first_entry_wins", "[A]\r\nk=first\r\nk=second\r\n", "A", "k", "first"},
        ReadCase{"first_section_only", "[A]\r\nx=1\r\n[B]\r\n[a]\r\nk=later\r\n", "A", "k", ""},
        ReadCase{"later_same_section_ignored_for_existing_key", "[A]\r\nk=1\r\n[A]\r\nk=2\r\n", "A", "k", "1"},
        ReadCase{"entry_without_equals_hides_later", "[A]\r\nk\r\nk=value\r\n", "A", "k", ""},
        ReadCase{"key_runs_to_first_equals", "[A]\r\nk=a=b\r\n", "A", "k", "a=b"},
        ReadCase{"empty_value", "[A]\r\nk=\r\n", "A", "k", ""},
        ReadCase{"double_quotes_stripped", "[A]\r\nk=\"quoted value\"\r\n", "A", "k", "quoted value"},
        ReadCase{"single_quotes_stripped", "[A]\r\nk='x'\r\n", "A", "k", "x"},
        ReadCase{"only_one_pair_stripped", "[A]\r\nk=\"\"x\"\"\r\n", "A", "k", "\"x\""},
        ReadCase{"unmatched_quotes_kept", "[A]\r\nk=\"x'\r\n", "A", "k", "\"x'"},
        ReadCase{"lone_quote_kept", "[A]\r\nk=\"\r\n", "A", "k", "\""},
        ReadCase{"empty_quotes", "[A]\r\nk=\"\"\r\n", "A", "k", ""},
        ReadCase{"quotes_after_trimming", "[A]\r\nk=  'x y'  \r\n", "A", "k", "x y"},
        ReadCase{"nul_ends_value", std::string("[A]\r\nk=ab\0cd\r\n", 13), "A", "k", "ab"},
        ReadCase{"comment_line_ignored", "[A]\r\n;k=commented\r\nk=real\r\n", "A", "k", "real"},
        ReadCase{"key_among_others_blanks_and_comments",
                 "[A]\r\nalpha=1\r\n\t;key=no\r\n\r\n  beta=2\r\n \t;KEY=no\r\n\t KEY =yes\r\nkey=later\r\n", "A",
                 "Key", "yes"},
        ReadCase{"text_after_bracket_ignored", "[A] trailing text\r\nk=1\r\n", "A", "k", "1"},
        ReadCase{"name_up_to_last_bracket", "[A]B]\r\nk=1\r\n", "A]B", "k", "1"},
        ReadCase{"bracket_line_without_close_is_entry", "[A]\r\n[k=1\r\nk=2\r\n", "A", "[k", "1"},
        ReadCase{"lines_before_first_header_belong_nowhere", "k=outside\r\n[A]\r\nj=1\r\n", "A", "k", ""},
        ReadCase{"missing_section", "[A]\r\nk=1\r\n", "B", "k", ""},
        ReadCase{"missing_key", "[A]\r\nk=1\r\n", "A", "j", ""},
        ReadCase{"empty_file", "", "A", "k", ""},
        ReadCase{"value_254", "[A]\r\nk=" + k254 + "\r\n", "A", "k", k254},
        ReadCase{"value_255_cut", "[A]\r\nk=" + k255 + "\r\n", "A", "k", std::string(254, 'b')},
        ReadCase{"value_300_cut", "[A]\r\nk=" + k300 + "\r\n", "A", "k", std::string(254, 'c')},
        ReadCase{"utf8_with_mark", "\xEF\xBB\xBF[A]\r\nk=\xE2\x9C\x93 ok\r\n", "A", "k", "\xE2\x9C\x93 ok"},
        ReadCase{"utf8_mark_cap_counts_characters",
                 "\xEF\xBB\xBF[A]\r\nk=" + [] {
                     std::string s;
                     for (int i = 0; i < 260; ++i) s += "\xC3\xA9";
                     return s;
                 }() + "\r\n",
                 "A", "k",
                 [] {
                     std::string s;
                     for (int i = 0; i < 254; ++i) s += "\xC3\xA9";
                     return s;
                 }()}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// Bytes whose meaning is the system's code page's: a row for each code page.
struct CodePageRead {
    unsigned codePage;
    std::string bytes;
    std::string key;       // UTF-8
    std::string expected;  // UTF-8
};

struct CodePageReadCase {
    const char* name;
    const char* section;
    std::vector<CodePageRead> rows;
};

void PrintTo(const CodePageReadCase& c, std::ostream* os) { *os << c.name; }

class ReadIniCodePageTest : public ::testing::TestWithParam<CodePageReadCase> {};

TEST_P(ReadIniCodePageTest, GivesTheValueTheServerWouldRead) {
    const CodePageRead* row = RowForThisRun(GetParam().rows);
    ASSERT_NE(row, nullptr);
    ExpectReadGives(row->bytes, GetParam().section, row->key, row->expected);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReadIniCodePageTest,
    ::testing::Values(
        // Letters and signs past ASCII, those at 0x80 to 0x9F among them
        // (where Windows-1252 is not Latin-1); in 932 single-byte katakana
        // and double-byte characters, one with a trail byte that is ASCII.
        CodePageReadCase{"code_page_decoded", "A",
                         {{1252, "[A]\r\nk=Jo\xE3o \x80 \x9C\r\n", "k", "Jo\xC3\xA3o \xE2\x82\xAC \xC5\x93"},
                          {1251, "[A]\r\nk=\xC8\xE2\xE0\xED \x88 \x9C\r\n", "k",
                           "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD \xE2\x82\xAC \xD1\x9A"},
                          {932, "[A]\r\nk=\x93\xFA\x96{ \xB1 \x83\x5C\r\n", "k",
                           "\xE6\x97\xA5\xE6\x9C\xAC \xEF\xBD\xB1 \xE3\x82\xBD"}}},
        // The bytes a code page leaves undefined. Windows gives 1252's five
        // and 1251's 0x98 the C1 control of the same value, so that they
        // survive a save. 932 holds 0x80 as U+0080; 0xA0 and 0xFD to 0xFF, a
        // lead byte whose pair is no character, and a lead byte that ends
        // the value are no characters there, and each shows as U+FFFD.
        CodePageReadCase{"code_page_undefined_bytes", "A",
                         {{1252, "[A]\r\nk=\x81\x8D\x8F\x90\x9D\r\n", "k",
                           "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
                          {1251, "[A]\r\nk=\x98\r\n", "k", "\xC2\x98"},
                          {932, "[A]\r\nk=\x80\xA0\xFD\xFE\xFF\x85@\x93\r\n", "k",
                           "\xC2\x80\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD@\xEF\xBF\xBD"}}},
        // A key spelt in the code page is found by its UTF-8 name; in 932
        // the first character's trail byte is a backslash.
        CodePageReadCase{"code_page_key_name", "Char1",
                         {{1252, "[Char1]\r\nFor\xE7\x61=5\r\n", "For\xC3\xA7\x61", "5"},
                          {1251, "[Char1]\r\n\xCA\xEB\xFE\xF7=5\r\n", "\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87", "5"},
                          {932, "[Char1]\r\n\x95\x5C\x8E\xA6=5\r\n", "\xE8\xA1\xA8\xE7\xA4\xBA", "5"}}}),
    [](const ::testing::TestParamInfo<CodePageReadCase>& info) { return std::string(info.param.name); });

TEST(ReadIni, MissingFileGivesDefaultAndCreatesNothing) {
    TempFolder folder;
    const auto file = folder / "absent.ini";
    EXPECT_EQ(users::ReadIni("Generale", "Username", "", file), "");
    EXPECT_EQ(users::ReadIni("Generale", "Username", "fallback", file), "fallback");
    EXPECT_EQ(FolderListing(folder.path()), "");
}

TEST(ReadIni, FolderInPlaceOfFileGivesDefault) {
    TempFolder folder;
    std::filesystem::create_directory(folder / "user.ini");
    EXPECT_EQ(users::ReadIni("A", "k", "d", folder / "user.ini"), "d");
}

// Windows has no named pipes among a folder's files.
#ifndef _WIN32
TEST(ReadIni, PipeInPlaceOfFileGivesDefaultWithoutWaiting) {
    TempFolder folder;
    ASSERT_EQ(::mkfifo((folder / "user.ini").c_str(), 0600), 0);
    EXPECT_EQ(users::ReadIni("A", "k", "d", folder / "user.ini"), "d");
    EXPECT_FALSE(users::WriteIni("A", "k", "v", folder / "user.ini").ok);
}
#endif

TEST(ReadIni, ReadsTheFileAfreshEachTime) {
    TempFolder folder;
    const auto file = folder / "user.ini";
    WriteBytes(file, "[A]\r\nk=1\r\n");
    EXPECT_EQ(users::ReadIni("A", "k", "", file), "1");
    WriteBytes(file, "[A]\r\nk=2\r\n");
    EXPECT_EQ(users::ReadIni("A", "k", "", file), "2");
}

TEST(ReadIni, DefaultIsCappedLikeAValue) {
    TempFolder folder;
    EXPECT_EQ(users::ReadIni("A", "k", std::string(300, 'd'), folder / "none.ini"), std::string(254, 'd'));
}

}  // namespace

namespace {

// Lines of every length around the sixteen-byte steps of the line scan, with
// each of the three line endings, and a '[' inside a value that must not
// start a section: every value reads back, one pass or one key at a time.
TEST(ProfileText, EveryLineLengthAndEndingSplitsRight) {
    const char* const endings[] = {"\r\n", "\n", "\r"};
    std::string bytes = "[Other]\r\nk0=[Char1]\r\n[Char1]\r\n";
    std::vector<std::string_view> keys;
    std::vector<std::string> names;
    std::vector<std::string> expected;
    for (int length = 0; length < 40; ++length) {
        names.push_back("k" + std::to_string(length));
        expected.push_back(std::string(static_cast<std::size_t>(length), static_cast<char>('a' + length % 26)));
        bytes += names.back() + "=" + expected.back() + endings[length % 3];
    }
    bytes += "[Char2]\nk1=other";
    for (const std::string& name : names) {
        keys.push_back(name);
    }
    const users::ProfileText text(bytes);
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(text.Value("Char1", names[i], "<none>"), expected[i]) << names[i];
    }
    EXPECT_EQ(text.Value("Other", "k0"), "[Char1]");
    EXPECT_EQ(text.Value("Char2", "k1"), "other");
    std::vector<std::string> queried(names.size(), "<none>");
    const users::ProfileQuery query({{"Char1", keys}});
    query.Read(text, [&](std::size_t, std::size_t k, const users::ProfileQuery::Found& found) {
        queried[k] = found.value.value_or("<no value>");
    });
    EXPECT_EQ(queried, expected);
}

// What a query of several sections hands over: the first section of each
// name, in the query's order; in each, the first entry of each key, in the
// file's order, with the key as the file spells it; values as a single read
// gives them.
struct QueryCase {
    const char* name;
    std::string bytes;
    std::string expected;  // "section.key fileKey=value" lines; no "=" where the entry has none
};

void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

class ProfileQueryTest : public ::testing::TestWithParam<QueryCase> {};

std::string Queried(const std::string& bytes) {
    const users::ProfileQuery query({{"Generale", {"Username", "Email"}},
                                     {"Char1", {"Nome", "Força", "Ключ"}},
                                     {"Nowhere", {"X"}}});
    std::string got;
    const users::ProfileText text(bytes);
    query.Read(text, [&](std::size_t s, std::size_t k, const users::ProfileQuery::Found& found) {
        got += std::to_string(s) + "." + std::to_string(k) + " " + std::string(found.fileKey);
        got += found.value ? "=" + std::string(*found.value) + "\n" : "\n";
    });
    return got;
}

TEST_P(ProfileQueryTest, HandsOverWhatTheFileHolds) {
    EXPECT_EQ(Queried(GetParam().bytes), GetParam().expected);
}

// A file without a mark is in the system's code page: its keys are matched
// in it, and a key spelt in another code page is not found.
// A section the query asks nothing of is not looked for, and the sections
// after it keep their own places.
TEST(ProfileQuery, SectionsKeepTheirPlacesPastOneAskedNothing) {
    const users::ProfileQuery query({{"Char1", {}}, {"Generale", {"Username"}}, {"Char2", {"Nome"}}});
    std::string got;
    query.Read(users::ProfileText("[Char1]\r\nNome=a\r\n[Generale]\r\nUsername=u\r\n[Char2]\r\nNome=b\r\n"),
               [&](std::size_t s, std::size_t k, const users::ProfileQuery::Found& found) {
                   got += std::to_string(s) + "." + std::to_string(k) + "=" + std::string(found.value.value_or("")) + "\n";
               });
    EXPECT_EQ(got, "1.0=u\n2.0=b\n");
}

TEST(ProfileQuery, MatchesKeysInTheSystemsCodePage) {
    struct Case {
        unsigned codePage;
        std::string bytes;
        std::string expected;
    };
    const Case cases[] = {
        {1252, "[Char1]\r\nNome=Jos\xE9\r\nFor\xE7" "a=9\r\n\xCA\xEB\xFE\xF7=no\r\n",
         "1.0 Nome=Jos\u00e9\n1.1 For\xE7" "a=9\n"},
        {1251, "[Char1]\r\nNome=\xC8\xE2\xE0\xED\r\nFor\xE7" "a=9\r\n\xCA\xEB\xFE\xF7=7\r\n",
         "1.0 Nome=\u0418\u0432\u0430\u043d\n1.2 \xCA\xEB\xFE\xF7=7\n"},
        // Trail bytes that are ASCII letters and signs: "K", "|".
        {932, "[Char1]\r\nNome=\x93\xFA\x96{\r\nFor\xE7" "a=9\r\n\x84K\x84|\x84\x90\x84\x89=7\r\n",
         "1.0 Nome=\u65e5\u672c\n1.2 \x84K\x84|\x84\x90\x84\x89=7\n"},
    };
    const Case* c = RowForThisRun(cases);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Queried(c->bytes), c->expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileQueryTest,
    ::testing::Values(
        QueryCase{"in_the_querys_order",
                  "[Char1]\r\nNome=Hero\r\n[Generale]\r\nEmail=a@b\r\nUsername=ana\r\n",
                  "0.1 Email=a@b\n0.0 Username=ana\n1.0 Nome=Hero\n"},
        QueryCase{"first_section_of_a_name_counts",
                  "[generale]\nEmail=first\n[Generale]\nUsername=second\nEmail=second\n",
                  "0.1 Email=first\n"},
        QueryCase{"first_entry_of_a_key_counts",
                  "[Generale]\nEMAIL\nEmail=later\nusername = ana \nUsername=later\n",
                  "0.1 EMAIL\n0.0 username=ana\n"},
        QueryCase{"values_as_a_read_gives_them",
                  "[Char1]\nNome=\"  Hero  \"\n[Generale]\nUsername='ana'\nEmail=" + std::string(300, 'e') + "\n",
                  "0.0 Username=ana\n0.1 Email=" + std::string(254, 'e') + "\n1.0 Nome=  Hero  \n"},
        QueryCase{"nothing_past_the_next_header",
                  "[Char1]\n;Nome=comment\n[Char2]\nNome=other\n", ""},
        QueryCase{"utf8_file",
                  "\xEF\xBB\xBF[Char1]\nNome=Jos\u00e9\nFor\u00e7" "a=9\n\u041a\u043b\u044e\u0447=7\n",
                  "1.0 Nome=Jos\u00e9\n1.1 For\u00e7" "a=9\n1.2 \u041a\u043b\u044e\u0447=7\n"},
        QueryCase{"no_sections", "Username=ana\n", ""},
        QueryCase{"empty", "", ""}),
    [](const ::testing::TestParamInfo<QueryCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Sections where most lines are other keys, some of them close to the wanted
// ones: the lines a scan leaves out must never hide a wanted key or a header.
// The query's answer is pinned; the one-pass read of the keys and the read of
// each key alone must agree with it.
struct LongSectionCase {
    const char* name;
    std::string bytes;
    std::string expected;  // "fileKey=value" lines in the file's order; no "=" where the entry has none
};

void PrintTo(const LongSectionCase& c, std::ostream* os) { *os << c.name; }

const std::vector<std::string_view> kCloseKeys = {"Nome", "X", "Armor1", "Armor2", "MaxHp", "MaxSp", "Int"};

class LongSectionTest : public ::testing::TestWithParam<LongSectionCase> {};

TEST_P(LongSectionTest, FindsEveryWantedKeyAndNoOther) {
    const users::ProfileText text(GetParam().bytes);
    const users::ProfileQuery query({{"S", kCloseKeys}});
    std::string got;
    std::vector<std::string> queried(kCloseKeys.size());
    query.Read(text, [&](std::size_t, std::size_t k, const users::ProfileQuery::Found& found) {
        got += std::string(found.fileKey) + (found.value ? "=" + std::string(*found.value) : "") + "\n";
        queried[k] = found.value.value_or("");
    });
    EXPECT_EQ(got, GetParam().expected);
    for (std::size_t k = 0; k < kCloseKeys.size(); ++k) {
        EXPECT_EQ(text.Value("S", kCloseKeys[k]), queried[k]) << kCloseKeys[k];
    }
}

std::string Repeated(std::string_view line, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += std::string(line) + std::to_string(i) + "=1\r\n";
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LongSectionTest,
    ::testing::Values(
        LongSectionCase{"shorter_and_longer_names", "[S]\nNom=1\nNomes=2\nArmor=3\nArmor12=4\nMaxH=5\nNome=6\nArmor1=7\n",
                        "Nome=6\nArmor1=7\n"},
        LongSectionCase{"same_length_other_last_byte", "[S]\nArmor3=3\nMaxHq=0\nArmor2=2\nMaxSp=9\nArmor1=1\nMAXHP=7\n",
                        "Armor2=2\nMaxSp=9\nArmor1=1\nMAXHP=7\n"},
        LongSectionCase{"same_first_two_bytes", "[S]\nIn=0\nInto=1\nInt2=2\nINT=3\n", "INT=3\n"},
        LongSectionCase{"one_byte_name_after_longer_ones", "[S]\nXY=1\nX1=2\nx\t = 5\n", "x=5\n"},
        LongSectionCase{"one_byte_name_at_the_end_of_the_bytes", "[S]\nXY=1\nX", "X\n"},
        LongSectionCase{"one_byte_name_before_a_lone_cr", "[S]\rXY=1\rX\rX=2\r", "X\n"},
        LongSectionCase{"key_after_thousands_of_others",
                        "[S]\r\n" + Repeated("Item", 3000) + "Nome=last\r\n[T]\r\nX=other\r\n", "Nome=last\n"},
        LongSectionCase{"keys_out_of_order_among_others",
                        "[S]\nArmor2=b\nItem1=x\nNome=n\nInto=y\n  X = 5\nArmor1=a\n", "Armor2=b\nNome=n\nX=5\nArmor1=a\n"},
        LongSectionCase{"lines_longer_than_the_scan_steps",
                        "[S]\nNote=" + std::string(200, 'n') + "\nNome=after\nZed=" + std::string(200, 'z') + "\nX=1\n",
                        "Nome=after\nX=1\n"},
        LongSectionCase{"header_after_a_long_line_ends_the_section",
                        "[S]\nNote=" + std::string(200, 'n') + "\n  [T]\nNome=other\n", ""},
        LongSectionCase{"header_after_a_long_line_left_out",
                        "[S]\nItem=" + std::string(200, 'i') + "\n[T]\nNome=other\n", ""},
        LongSectionCase{"blanks_longer_than_the_scan_steps",
                        "[S]\n" + std::string(100, ' ') + "Nome = far\n" + std::string(100, '\t') + "\n" +
                            std::string(70, ' ') + "Item=1\n" + std::string(70, ' ') + "X=1\n",
                        "Nome=far\nX=1\n"}),
    [](const ::testing::TestParamInfo<LongSectionCase>& info) { return std::string(info.param.name); });

// Where a new key goes: after the section's last entry, whether the scan
// for the key looked at that line (its first bytes are the key's) or left it
// out, before the comments and blank lines that end the section.
struct PlaceCase {
    const char* name;
    std::string before;
    std::string after;  // with k=v written into [A]
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class NewEntryPlaceTest : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(NewEntryPlaceTest, GoesAfterTheLastEntry) {
    std::string bytes;
    ASSERT_TRUE(users::ApplyWrites(GetParam().before, {{"A", "k", "v"}}, bytes).ok);
    EXPECT_EQ(bytes, GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NewEntryPlaceTest,
    ::testing::Values(
        PlaceCase{"looked_at_last", "[A]\r\nx=1\r\nk x=2\r\n\r\n[B]\r\n", "[A]\r\nx=1\r\nk x=2\r\nk=v\r\n\r\n[B]\r\n"},
        PlaceCase{"left_out_last", "[A]\r\nk x=2\r\nx=1\r\n;c\r\n[B]\r\n", "[A]\r\nk x=2\r\nx=1\r\nk=v\r\n;c\r\n[B]\r\n"},
        PlaceCase{"after_many_left_out", "[A]\r\n" + Repeated("Item", 100) + "k x=1\r\n" + Repeated("Zed", 100) + ";c\r\n",
                  "[A]\r\n" + Repeated("Item", 100) + "k x=1\r\n" + Repeated("Zed", 100) + "k=v\r\n;c\r\n"}),
    [](const ::testing::TestParamInfo<PlaceCase>& info) { return std::string(info.param.name); });

// Lines left out, a long line looked at and blanks before lines left out and
// looked at, of every length around the scan's 64-byte steps, with each line
// ending: the keys after them, a key without a value and the next section
// all still read right.
TEST(ProfileText, LinesLeftOutOfEveryLengthKeepTheKeysAfterThem) {
    for (const auto& [ending, endingName] : {std::pair{"\r\n", "CRLF"}, std::pair{"\n", "LF"}, std::pair{"\r", "CR"}}) {
        for (std::size_t length = 0; length <= 140; ++length) {
            const std::string e = ending;
            const std::string bytes = "[S]" + e + "Item" + std::string(length, 'i') + "=1" + e + "Note" +
                                      std::string(length, 'n') + "=2" + e + std::string(length, ' ') + "Zz=3" + e +
                                      std::string(length, ' ') + "Nome=n" + e + "X" + e + "[T]" + e + "Nome=t" + e;
            const users::ProfileText text(bytes);
            std::string got;
            users::ProfileQuery({{"S", kCloseKeys}})
                .Read(text, [&](std::size_t, std::size_t, const users::ProfileQuery::Found& found) {
                    got += std::string(found.fileKey) + (found.value ? "=" + std::string(*found.value) : "") + "\n";
                });
            const std::string where = "length " + std::to_string(length) + ", " + endingName;
            EXPECT_EQ(got, "Nome=n\nX\n") << where;
            EXPECT_EQ(text.Value("S", "Nome"), "n") << where;
            EXPECT_EQ(text.Value("S", "X", "<none>"), "<none>") << where;
            EXPECT_EQ(text.Value("T", "Nome"), "t") << where;
        }
    }
}

}  // namespace
