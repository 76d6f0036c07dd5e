#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profile.h"
#include "temp_folder.h"

namespace {

using testing_support::FolderListing;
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


class ReadIniTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadIniTest, GivesTheValueTheServerWouldRead) {
    const ReadCase& c = GetParam();
    TempFolder folder;
    const auto file = folder / "user.ini";
    WriteBytes(file, c.bytes);
    EXPECT_EQ(users::ReadIni(c.section, c.key, "", file), c.expected);
    EXPECT_EQ(testing_support::ReadBytes(file), c.bytes) << "reading changed the file";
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
        ReadCase{"cp1252_decoded", "[A]\r\nk=Jo\xE3o \x80 \x9C\r\n", "A", "k", "Jo\xC3\xA3o \xE2\x82\xAC \xC5\x93"},
        ReadCase{"cp1252_undefined_bytes", "[A]\r\nk=\x81\x8D\x8F\x90\x9D\r\n", "A", "k",
                 "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
        ReadCase{"cp1252_key_name", "[Char1]\r\nFor\xE7\x61=5\r\n", "Char1", "For\xC3\xA7\x61", "5"},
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
    EXPECT_EQ(text.Values("Char1", keys), expected);
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(text.Value("Char1", names[i], "<none>"), expected[i]) << names[i];
    }
    EXPECT_EQ(text.Value("Other", "k0"), "[Char1]");
    EXPECT_EQ(text.Value("Char2", "k1"), "other");
    std::vector<std::string> queried(names.size(), "<none>");
    const users::ProfileQuery query({{"Char1", keys}});
    query.Read(text, [&](std::size_t, std::size_t k, std::string_view, std::optional<std::string_view> value) {
        queried[k] = value.value_or("<no value>");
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

TEST_P(ProfileQueryTest, HandsOverWhatTheFileHolds) {
    const users::ProfileQuery query({{"Generale", {"Username", "Email"}},
                                     {"Char1", {"Nome", "Força", "Ключ"}},
                                     {"Nowhere", {"X"}}});
    std::string got;
    const users::ProfileText text(GetParam().bytes);
    query.Read(text, [&](std::size_t s, std::size_t k, std::string_view fileKey, std::optional<std::string_view> value) {
        got += std::to_string(s) + "." + std::to_string(k) + " " + std::string(fileKey);
        got += value ? "=" + std::string(*value) + "\n" : "\n";
    });
    EXPECT_EQ(got, GetParam().expected);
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
        QueryCase{"windows_1252_file",
                  "[Char1]\r\nNome=Jos\xE9\r\nFor\xE7" "a=9\r\n\xCA\xEB\xFE\xF7=no\r\n",
                  "1.0 Nome=Jos\u00e9\n1.1 For\xE7" "a=9\n"},
        QueryCase{"utf8_file",
                  "\xEF\xBB\xBF[Char1]\nNome=Jos\u00e9\nFor\u00e7" "a=9\n\u041a\u043b\u044e\u0447=7\n",
                  "1.0 Nome=Jos\u00e9\n1.1 For\u00e7" "a=9\n1.2 \u041a\u043b\u044e\u0447=7\n"},
        QueryCase{"no_sections", "Username=ana\n", ""},
        QueryCase{"empty", "", ""}),
    [](const ::testing::TestParamInfo<QueryCase>& info) { return std::string(info.param.name); });

}  // namespace
