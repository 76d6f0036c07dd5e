#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "code_page.h"
#include "platform.h"
#include "profile.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FolderListing;
using testing_support::ReadBytes;
using testing_support::RowForThisRun;
using testing_support::TempFolder;
using testing_support::WriteBytes;

struct WriteCase {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    const char* section;
    const char* key;
    std::string value;
    std::string after;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }


void ExpectWriteChangesOnlyWhatItMust(const WriteCase& c) {
    TempFolder folder;
    const auto file = folder / "user.ini";
    if (c.before) {
        WriteBytes(file, *c.before);
    }
    const users::Status status = users::WriteIni(c.section, c.key, c.value, file);
    ASSERT_TRUE(status.ok) << status.reason;
    EXPECT_EQ(ReadBytes(file), c.after);
    EXPECT_EQ(FolderListing(folder.path()), "user.ini\n") << "a temporary file was left behind";
    if (c.value.size() <= 254) {
        EXPECT_EQ(users::ReadIni(c.section, c.key, "<none>", file), c.value) << "the value does not read back";
    }
}

class WriteIniTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteIniTest, ChangesOnlyWhatItMust) { ExpectWriteChangesOnlyWhatItMust(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Files, WriteIniTest,
    ::testing::Values(
        WriteCase{"replace_crlf", "[A]\r\nk=old\r\nj=2\r\n", "A", "k", "new", "[A]\r\nk=new\r\nj=2\r\n"},
        WriteCase{"replace_lf", "[A]\nk=old\nj=2\n", "A", "k", "new", "[A]\nk=new\nj=2\n"},
        WriteCase{"replace_cr", "[A]\rk=old\rj=2\r", "A", "k", "new", "[A]\rk=new\rj=2\r"},
        // Lone CR ends every line: sections after the first line are found,
        // and what is added ends as the file's lines do.
        WriteCase{"replace_cr_in_a_later_section", "[A]\rk=1\r[B]\rj=2\rk=old\r[C]\rk=3\r", "B", "k", "new",
                  "[A]\rk=1\r[B]\rj=2\rk=new\r[C]\rk=3\r"},
        WriteCase{"new_key_cr_in_a_later_section", "[A]\rk=1\r[B]\rj=2\r[C]\rk=3\r", "B", "k", "v",
                  "[A]\rk=1\r[B]\rj=2\rk=v\r[C]\rk=3\r"},
        WriteCase{"new_section_cr", "[A]\rk=1\r", "C", "k", "v", "[A]\rk=1\r[C]\rk=v\r"},
        WriteCase{"new_section_cr_no_final_ending", "[A]\rk=1", "C", "k", "v", "[A]\rk=1\r[C]\rk=v\r"},
        WriteCase{"replace_keeps_key_case", "[Char1]\r\nHP=10\r\n", "Char1", "Hp", "0", "[Char1]\r\nHP=0\r\n"},
        WriteCase{"replace_keeps_blanks_before_value", "[A]\r\n  k \t= \told  \r\n", "A", "k", "new",
                  "[A]\r\n  k \t= \tnew\r\n"},
        WriteCase{"replace_quoted_value_whole", "[A]\r\nk=\"old\"\r\n", "A", "k", "x", "[A]\r\nk=x\r\n"},
        WriteCase{"replace_first_of_duplicates", "[A]\r\nk=1\r\nk=2\r\n", "A", "k", "9", "[A]\r\nk=9\r\nk=2\r\n"},
        WriteCase{"replace_in_first_section_of_name", "[A]\r\nk=1\r\n[B]\r\n[A]\r\nk=2\r\n", "a", "K", "9",
                  "[A]\r\nk=9\r\n[B]\r\n[A]\r\nk=2\r\n"},
        WriteCase{"replace_no_final_line_ending", "[A]\r\nk=old", "A", "k", "new", "[A]\r\nk=new"},
        WriteCase{"entry_without_equals_gets_value", "[A]\r\nk\r\nk=2\r\n", "A", "k", "1", "[A]\r\nk=1\r\nk=2\r\n"},
        WriteCase{"empty_value_keeps_key", "[A]\r\nk=old\r\n", "A", "k", "", "[A]\r\nk=\r\n"},
        WriteCase{"new_key_after_last_entry", "[A]\r\nx=1\r\n; note\r\ny=2\r\n\r\n; ends A\r\n[B]\r\nz=3\r\n", "A",
                  "k", "v", "[A]\r\nx=1\r\n; note\r\ny=2\r\nk=v\r\n\r\n; ends A\r\n[B]\r\nz=3\r\n"},
        WriteCase{"new_key_in_empty_section", "[A]\r\n\r\n[B]\r\n", "A", "k", "v", "[A]\r\nk=v\r\n\r\n[B]\r\n"},
        WriteCase{"new_key_not_in_later_same_section", "[A]\r\nx=1\r\n[B]\r\n[A]\r\nk=old\r\n", "A", "k", "v",
                  "[A]\r\nx=1\r\nk=v\r\n[B]\r\n[A]\r\nk=old\r\n"},
        WriteCase{"new_key_after_unterminated_last_line", "[A]\nx=1", "A", "k", "v", "[A]\nx=1\nk=v\n"},
        WriteCase{"new_key_uses_first_line_ending", "[A]\rx=1\r\n", "A", "k", "v", "[A]\rx=1\r\nk=v\r"},
        WriteCase{"new_section_at_end", "[A]\r\nx=1\r\n\r\n", "B", "k", "v", "[A]\r\nx=1\r\n\r\n[B]\r\nk=v\r\n"},
        WriteCase{"new_section_after_missing_line_ending", "[A]\nx=1", "B", "k", "v", "[A]\nx=1\n[B]\nk=v\n"},
        WriteCase{"new_section_in_file_without_line_ending", "x", "B", "k", "v", "x\r\n[B]\r\nk=v\r\n"},
        WriteCase{"new_section_in_empty_file", "", "Generale", "Username", "ana",
                  "[Generale]\r\nUsername=ana\r\n"},
        WriteCase{"missing_file_created", std::nullopt, "Char2", "Nome", "Hero", "[Char2]\r\nNome=Hero\r\n"},
        WriteCase{"bytes_before_first_section_kept", "garbage\x01\xFF\r\nk=outside\r\n[A]\r\nx=1\r\n", "A", "k", "v",
                  "garbage\x01\xFF\r\nk=outside\r\n[A]\r\nx=1\r\nk=v\r\n"},
        WriteCase{"utf8_file_keeps_mark", "\xEF\xBB\xBF[A]\r\nk=\r\n", "A", "k", "\xE2\x9C\x93",
                  "\xEF\xBB\xBF[A]\r\nk=\xE2\x9C\x93\r\n"},
        WriteCase{"utf8_mark_only_file", "\xEF\xBB\xBF", "A", "k", "v", "\xEF\xBB\xBF[A]\r\nk=v\r\n"},
        WriteCase{"value_300_written_whole", "[A]\r\n", "A", "k", std::string(300, 'x'),
                  "[A]\r\nk=" + std::string(300, 'x') + "\r\n"},
        // Values the read would trim or unquote go between double quotes.
        WriteCase{"leading_blank_quoted", "[A]\r\nk=old\r\n", "A", "k", " v", "[A]\r\nk=\" v\"\r\n"},
        WriteCase{"trailing_tab_quoted", "[A]\r\nk=old\r\n", "A", "k", "v\t", "[A]\r\nk=\"v\t\"\r\n"},
        WriteCase{"blanks_only_quoted", "[A]\r\nk=old\r\n", "A", "k", "  ", "[A]\r\nk=\"  \"\r\n"},
        WriteCase{"double_quoted_quoted_again", "[A]\r\nk=old\r\n", "A", "k", "\"v\"", "[A]\r\nk=\"\"v\"\"\r\n"},
        WriteCase{"single_quoted_quoted", "[A]\r\nk=old\r\n", "A", "k", "'v'", "[A]\r\nk=\"'v'\"\r\n"},
        WriteCase{"empty_quotes_quoted", "[A]\r\nk=old\r\n", "A", "k", "\"\"", "[A]\r\nk=\"\"\"\"\r\n"},
        WriteCase{"lone_quote_as_is", "[A]\r\nk=old\r\n", "A", "k", "\"", "[A]\r\nk=\"\r\n"},
        WriteCase{"quote_at_one_end_as_is", "[A]\r\nk=old\r\n", "A", "k", "\"v'", "[A]\r\nk=\"v'\r\n"},
        WriteCase{"blank_inside_as_is", "[A]\r\nk=old\r\n", "A", "k", "a b", "[A]\r\nk=a b\r\n"}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

// A file without a mark takes the value in the system's code page.
TEST(WriteIni, EncodesTheValueInTheSystemsCodePage) {
    struct Case {
        unsigned codePage;
        std::string value;   // UTF-8
        std::string stored;  // its bytes in the file
    };
    const Case cases[] = {
        {1252, "Jo\xC3\xA3o \xE2\x82\xAC", "Jo\xE3o \x80"},
        {1251, "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD \xE2\x82\xAC", "\xC8\xE2\xE0\xED \x88"},
        // A single-byte katakana, and a double-byte character whose trail byte is a backslash.
        {932, "\xE8\xA1\xA8\xE7\xA4\xBA \xEF\xBD\xB1", "\x95\x5C\x8E\xA6 \xB1"},
    };
    const Case* c = RowForThisRun(cases);
    ASSERT_NE(c, nullptr);
    ExpectWriteChangesOnlyWhatItMust(
        {"value_encoded", "[A]\r\nk=\r\n", "A", "k", c->value, "[A]\r\nk=" + c->stored + "\r\n"});
}

// A file holding a NUL is no profile text: nothing is written to it.
TEST(WriteIni, RefusesAFileThatIsNotText) {
    TempFolder folder;
    const auto file = folder / "user.ini";
    const std::string before = std::string("[A]\r\nk=1\r\n\0\x01\x02[B]\r\n", 16);
    WriteBytes(file, before);
    const users::Status status = users::WriteIni("A", "k", "2", file);
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.reason, "the user file is not a text file");
    EXPECT_EQ(ReadBytes(file), before);
}

// Every other byte survives a write of an unrelated key.
TEST(WriteIni, EveryByteSurvivesAnUnrelatedWrite) {
    TempFolder folder;
    const auto file = folder / "user.ini";
    std::string garbage;
    for (int b = 1; b < 256; ++b) {
        garbage += static_cast<char>(b);
    }
    const std::string before = "[A]\r\nk=" + garbage + "\r\n[B]\r\nj=1\r\n";
    WriteBytes(file, before);
    ASSERT_TRUE(users::WriteIni("B", "j", "2", file).ok);
    EXPECT_EQ(ReadBytes(file), "[A]\r\nk=" + garbage + "\r\n[B]\r\nj=2\r\n");
}

// Every byte but NUL and the two line breaks, between two letters, survives
// being read and written back; the blank and the tab among them. In a
// double-byte code page a lead byte takes the "x" after it as its trail.
TEST(WriteIni, ReadThenWriteOfTheSameValueKeepsEveryByte) {
    struct Respelt {
        char byte;
        std::string written;  // the value's bytes after the save
    };
    struct Case {
        unsigned codePage;
        std::string undefined;         // bytes b for which "x" b "x" holds no character
        std::vector<Respelt> respelt;  // characters the code page writes with other bytes
    };
    const Case cases[] = {
        {1252, "", {}},
        {1251, "", {}},
        // No character at 0xA0 nor 0xFD to 0xFF, nor in rows 0x85 to 0x88,
        // 0x98, 0xEB, 0xEC, 0xEF and 0xFC at the trail "x". Rows 0xED and
        // 0xEE repeat characters of rows 0xFA and 0xFB, which a save writes.
        {932, "\x85\x86\x87\x88\x98\xA0\xEB\xEC\xEF\xFC\xFD\xFE\xFF", {{'\xED', "x\xFA\x95"}, {'\xEE', "x\xFB\x95"}}},
    };
    const Case* c = RowForThisRun(cases);
    ASSERT_NE(c, nullptr);
    TempFolder folder;
    const auto file = folder / "user.ini";
    for (int b = 0x01; b < 256; ++b) {
        if (b == '\r' || b == '\n') {
            continue;
        }
        const char byte = static_cast<char>(b);
        const std::string before = std::string("[A]\r\nk=x") + byte + "x\r\n";
        WriteBytes(file, before);
        const std::string value = users::ReadIni("A", "k", "", file);
        const users::Status status = users::WriteIni("A", "k", value, file);
        if (c->undefined.find(byte) != std::string::npos) {
            // Shown as U+FFFD, which no save writes back.
            EXPECT_EQ(value, "x\xEF\xBF\xBDx") << "byte " << b;
            EXPECT_FALSE(status.ok) << "byte " << b;
            EXPECT_EQ(status.reason,
                      "the value of \"k\" holds the character \"\xEF\xBF\xBD\" (U+FFFD), which the user file "
                      "cannot store")
                << "byte " << b;
            EXPECT_EQ(ReadBytes(file), before) << "byte " << b;
            continue;
        }
        ASSERT_TRUE(status.ok) << "byte " << b << ": " << status.reason;
        std::string after = before;
        for (const Respelt& r : c->respelt) {
            if (r.byte == byte) {
                after = "[A]\r\nk=" + r.written + "\r\n";
            }
        }
        EXPECT_EQ(ReadBytes(file), after) << "byte " << b;
    }
}

struct RefusedCase {
    const char* name;
    const char* section;
    const char* key;
    std::string value;
    const char* reasonPart;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }


void ExpectRefusedLeavingTheFile(const RefusedCase& c) {
    TempFolder folder;
    const auto file = folder / "user.ini";
    const std::string before = "[Generale]\r\nEmail=a@b\r\n";
    WriteBytes(file, before);
    const users::Status status = users::WriteIni(c.section, c.key, c.value, file);
    EXPECT_FALSE(status.ok);
    EXPECT_NE(status.reason.find(c.reasonPart), std::string::npos) << status.reason;
    EXPECT_EQ(ReadBytes(file), before);
    EXPECT_EQ(FolderListing(folder.path()), "user.ini\n");
    // Nor is a missing file made for it.
    EXPECT_FALSE(users::WriteIni(c.section, c.key, c.value, folder / "new.ini").ok);
    EXPECT_EQ(FolderListing(folder.path()), "user.ini\n");
}

class WriteIniRefusal : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(WriteIniRefusal, LeavesTheFileUntouchedAndSaysWhy) { ExpectRefusedLeavingTheFile(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Values, WriteIniRefusal,
    ::testing::Values(
        RefusedCase{"lf_in_value", "Generale", "Email", "x\n[Generale]\nBan=1", "line break"},
        RefusedCase{"cr_in_value", "Generale", "Email", "x\rBan=1", "line break"},
        RefusedCase{"nul_in_value", "Generale", "Email", std::string("x\0y", 3), "NUL"},
        RefusedCase{"lf_in_key", "Generale", "Em\nail", "x", "key name"},
        RefusedCase{"cr_in_section", "Gene\rrale", "Email", "x", "section name"},
        RefusedCase{"char_outside_the_code_page", "Generale", "Email", "ok \xE2\x9C\x93", "U+2713"},
        RefusedCase{"malformed_utf8", "Generale", "Email", "\xFF", "U+FFFD"},
        // Names that could never be read back, or would change what other
        // lines mean.
        RefusedCase{"equals_in_key", "Generale", "Ban=1", "x",
                    "the key name \"Ban=1\" holds \"=\", which ends a key"},
        RefusedCase{"key_starting_a_comment", "Generale", ";Email", "x",
                    "the key name \";Email\" begins with \";\", which makes the line a comment"},
        RefusedCase{"key_that_is_a_header", "Char1", "[Generale]", "x",
                    "the key name \"[Generale]\" begins with \"[\", which makes the line a section header"},
        RefusedCase{"key_starting_a_bracket", "Generale", "[Email", "x",
                    "the key name \"[Email\" begins with \"[\", which makes the line a section header"},
        RefusedCase{"empty_key", "Generale", "", "x", "the key name is empty"},
        RefusedCase{"blank_key", "Generale", " \t", "x", "the key name \" \t\" holds nothing but blanks"},
        RefusedCase{"blank_before_key", "Generale", " Email", "x",
                    "the key name \" Email\" begins or ends with a blank, which the read would trim"},
        RefusedCase{"tab_after_key", "Generale", "Email\t", "x",
                    "the key name \"Email\t\" begins or ends with a blank, which the read would trim"},
        RefusedCase{"bracket_in_section", "Gene]rale", "Email", "x",
                    "the section name \"Gene]rale\" holds \"]\", which ends a section name"},
        RefusedCase{"empty_section", "", "Email", "x", "the section name is empty"},
        RefusedCase{"blank_section", "  ", "Email", "x", "the section name \"  \" holds nothing but blanks"},
        RefusedCase{"blank_after_section", "Generale ", "Email", "x",
                    "the section name \"Generale \" begins or ends with a blank, which the read would trim"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// A C1 control is not stored as the byte of its value where the code page
// has another character there: 1252 and 1251 hold no U+0080 (their 0x80 is
// the euro sign and the letter Dje), 932 holds U+0080 but no U+0081.
TEST(WriteIni, RefusesAControlTheCodePageLacks) {
    struct Case {
        unsigned codePage;
        std::string value;
        const char* reasonPart;
    };
    const Case cases[] = {{1252, "\xC2\x80", "U+0080"}, {1251, "\xC2\x80", "U+0080"}, {932, "\xC2\x81", "U+0081"}};
    const Case* c = RowForThisRun(cases);
    ASSERT_NE(c, nullptr);
    ExpectRefusedLeavingTheFile({"c1_control_outside_the_code_page", "Generale", "Email", c->value, c->reasonPart});
}

// Brackets, semicolons, equals signs and blanks inside a name are no
// trouble, nor a "[" inside a section name: each reads back as written.
TEST(WriteIni, NamesWithOddCharactersInsideReadBack) {
    TempFolder folder;
    const auto file = folder / "user.ini";
    struct Case {
        const char* section;
        const char* key;
    };
    const Case cases[] = {{"A", "k]ey"}, {"A", "k;ey"}, {"A", "k[e]y"}, {"A", "two words"}, {"A[1", "k"},
                          {"the section", "k"}, {"A;B", "k"}, {"A=B", "k"}};
    std::string expected;
    for (const Case& c : cases) {
        ASSERT_TRUE(users::WriteIni(c.section, c.key, "v", file).ok) << c.section << " " << c.key;
        EXPECT_EQ(users::ReadIni(c.section, c.key, "<none>", file), "v") << c.section << " " << c.key;
    }
    EXPECT_EQ(ReadBytes(file), "[A]\r\nk]ey=v\r\nk;ey=v\r\nk[e]y=v\r\ntwo words=v\r\n[A[1]\r\nk=v\r\n"
                               "[the section]\r\nk=v\r\n[A;B]\r\nk=v\r\n[A=B]\r\nk=v\r\n");
}

TEST(WriteIni, RefusalNamesTheCharacter) {
    TempFolder folder;
    const users::Status status = users::WriteIni("A", "Nome", "Hero \xE2\x9C\x93", folder / "u.ini");
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.reason,
              "the value of \"Nome\" holds the character \"\xE2\x9C\x93\" (U+2713), which the user file cannot store");
    EXPECT_EQ(FolderListing(folder.path()), "") << "a refused write created the file";
}

// Runs `body` in a child process that is not the superuser, so that folder
// permissions apply as they do for an administrator's account.
bool AsUnprivilegedChild(const std::function<bool()>& body) {
#ifdef _WIN32
    return body();  // no superuser to drop: the cases below need no permissions
#else
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(3);
        }
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 3) << "could not drop privileges";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
#endif
}

struct FailureCase {
    const char* name;
    std::function<fs::path(const TempFolder&)> arrange;  // gives the file to write
    const char* reasonPart;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }


class WriteIniFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(WriteIniFailure, LeavesEverythingAsItWasAndReportsIt) {
    const FailureCase& c = GetParam();
    TempFolder folder;
    fs::permissions(folder.path(), fs::perms::all);  // reachable by the unprivileged child
    const fs::path file = c.arrange(folder);
    const fs::path parent = file.parent_path();
    const bool fileExisted = fs::is_regular_file(file);
    const std::string before = fileExisted ? ReadBytes(file) : "";
    std::error_code ignored;
    const std::string listingBefore = fs::is_directory(parent, ignored) ? FolderListing(parent) : "";

    const bool refused = AsUnprivilegedChild([&] {
        const users::Status status = users::WriteIni("A", "k", "new", file);
        return !status.ok && status.reason.find(c.reasonPart) != std::string::npos;
    });
    EXPECT_TRUE(refused) << "the write did not fail with a reason holding \"" << c.reasonPart << "\"";
    if (fileExisted) {
        EXPECT_EQ(ReadBytes(file), before);
    }
    if (fs::is_directory(parent, ignored)) {
        fs::permissions(parent, fs::perms::owner_all, fs::perm_options::add);
        EXPECT_EQ(FolderListing(parent), listingBefore) << "something was left behind";
    }
}

std::vector<FailureCase> FailureCases() {
    std::vector<FailureCase> cases = {
        FailureCase{"read_only_file",
                    [](const TempFolder& f) {
                        WriteBytes(f / "user.ini", "[A]\r\nk=old\r\n");
                        fs::permissions(f / "user.ini", fs::perms::owner_read | fs::perms::group_read |
                                                            fs::perms::others_read);
                        return f / "user.ini";
                    },
                    "read-only"},
        FailureCase{"missing_folder", [](const TempFolder& f) { return f / "NoSuchFolder" / "user.ini"; },
                    "folder of the file does not exist"},
        FailureCase{"folder_in_place_of_file",
                    [](const TempFolder& f) {
                        fs::create_directory(f / "user.ini");
                        return f / "user.ini";
                    },
                    "folder"},
    };
#ifndef _WIN32  // POSIX modes; Windows keeps its rights in ACLs
    cases.push_back({"unwritable_folder",
                     [](const TempFolder& f) {
                         fs::create_directory(f / "Users");
                         WriteBytes(f / "Users" / "user.ini", "[A]\r\nk=old\r\n");
                         fs::permissions(f / "Users" / "user.ini", fs::perms::all);
                         fs::permissions(f / "Users", fs::perms::owner_read | fs::perms::owner_exec |
                                                          fs::perms::group_read | fs::perms::group_exec |
                                                          fs::perms::others_read | fs::perms::others_exec);
                         return f / "Users" / "user.ini";
                     },
                     "you are not allowed to write the file"});
    cases.push_back({"unreadable_file",
                     [](const TempFolder& f) {
                         WriteBytes(f / "user.ini", "[A]\r\nk=old\r\n");
                         fs::permissions(f / "user.ini", fs::perms::none);
                         return f / "user.ini";
                     },
                     "you are not allowed to read the file"});
#endif
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Conditions, WriteIniFailure, ::testing::ValuesIn(FailureCases()),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A file-size limit makes writes fail part-way, as they do when the disk
// fills up. Windows has no such limit for a process.
#ifndef _WIN32
// The folder that names a save's new files cannot be flushed (here: it may
// be written, not read). The new bytes in, that is a success that says so,
// never a failure of a change that was made; but a work folder made anew
// must have its name flushed before anything is changed, so its save fails
// and changes nothing.
TEST(WriteIni, AFolderThatCannotBeFlushedIsASuccessWithAWarning) {
    const struct {
        const char* name;
        bool workFolder;  // there before the save
        bool ok;
        std::string said;  // the warning, or why not
        std::string after;
        std::string listing;
    } cases[] = {
        {"the work folder there", true, true, "saved, but the disk did not confirm it (Permission denied)",
         "[A]\r\nk=new\r\n", "user.ini\n"},
        {"the work folder made", false, false, "you are not allowed to write the file (Permission denied)",
         "[A]\r\nk=old\r\n", "user.ini\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        fs::permissions(folder.path(), fs::perms::all);
        const fs::path users = folder / "Users";
        fs::create_directory(users);
        if (c.workFolder) {
            fs::create_directory(users / ".users-admin");
        }
        WriteBytes(users / "user.ini", "[A]\r\nk=old\r\n");
        if (::geteuid() == 0) {  // the child below drops to this account
            ASSERT_EQ(::chown((users / "user.ini").c_str(), 65534, 65534), 0);
            if (c.workFolder) {
                ASSERT_EQ(::chown((users / ".users-admin").c_str(), 65534, 65534), 0);
            }
            ASSERT_EQ(::chown(users.c_str(), 65534, 65534), 0);
        }
        fs::permissions(users, fs::perms::owner_write | fs::perms::owner_exec);
        const bool told = AsUnprivilegedChild([&] {
            const users::Status status = users::WriteIni("A", "k", "new", users / "user.ini");
            return status.ok == c.ok && (c.ok ? status.warning : status.reason) == c.said;
        });
        EXPECT_TRUE(told);
        fs::permissions(users, fs::perms::owner_all);
        EXPECT_EQ(ReadBytes(users / "user.ini"), c.after);
        EXPECT_EQ(FolderListing(users), c.listing);
    }
}

TEST(WriteIni, FileSizeLimitLeavesTheFileAndNoTemporary) {
    TempFolder folder;
    const auto file = folder / "user.ini";
    const std::string before = "[A]\r\nk=" + std::string(3000, 'o') + "\r\n";
    WriteBytes(file, before);
    const pid_t pid = ::fork();
    if (pid == 0) {
        users::platform::PrepareProcess();
        const rlimit limit{1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const users::Status status = users::WriteIni("A", "k", std::string(3000, 'n'), file);
        ::_exit(status.reason == "the file would exceed the file-size limit (File too large)" ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadBytes(file), before);
    EXPECT_EQ(FolderListing(folder.path()), "user.ini\n");
}
#endif

// A sparse file of a terabyte is refused at once, by its size, and read as
// missing; nothing is written and nothing is left beside it.
TEST(WriteIni, AHugeFileIsRefusedAtOnce) {
    TempFolder folder;
    const auto file = folder / "user.ini";
    WriteBytes(file, "[A]\r\nk=old\r\n");
    testing_support::ResizeFile(file, 1ull << 40);
    EXPECT_EQ(users::ReadIni("A", "k", "default", file), "default");
    const users::Status status = users::WriteIni("A", "k", "new", file);
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.reason, "the file is too large to be a user file (1048576 MB)");
    EXPECT_EQ(fs::file_size(file), 1ull << 40);
    EXPECT_EQ(FolderListing(folder.path()), "user.ini\n");
}

// POSIX modes and links; this MinGW's std::filesystem makes no links.
#ifndef _WIN32
TEST(WriteIni, KeepsPermissionBits) {
    TempFolder folder;
    const auto file = folder / "user.ini";
    WriteBytes(file, "[A]\r\nk=1\r\n");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_TRUE(users::WriteIni("A", "k", "2", file).ok);
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// A saved file keeps its mode whatever the process's umask, a file the save
// makes follows the umask like any new file, and the umask is never touched.
TEST(WriteIni, ModesUnderEveryUmask) {
    struct Case {
        mode_t umask;
        mode_t existing;  // the file's mode before the save
        mode_t made;      // the mode of a file the save makes
    };
    const mode_t before = ::umask(022);
    for (const Case c : {Case{077, 0664, 0600}, Case{022, 0640, 0644}, Case{0, 0604, 0666}, Case{027, 0666, 0640}}) {
        TempFolder folder;
        const auto file = folder / "user.ini";
        WriteBytes(file, "[A]\r\nk=1\r\n");
        ASSERT_EQ(::chmod(file.c_str(), c.existing), 0);
        ::umask(c.umask);
        const bool saved = users::WriteIni("A", "k", "2", file).ok;
        const bool made = users::WriteIni("A", "k", "1", folder / "new.ini").ok;
        const mode_t umaskAfter = ::umask(022);
        ASSERT_TRUE(saved && made) << std::oct << c.umask;
        EXPECT_EQ(umaskAfter, c.umask);
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.existing) << std::oct << c.umask;
        ASSERT_EQ(::stat((folder / "new.ini").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.made) << std::oct << c.umask;
    }
    ::umask(before);
}

// A link in the users folder may lead anywhere, a root-only file among them.
TEST(WriteIni, RefusesALinkAndLeavesItsTargetAlone) {
    TempFolder folder;
    fs::create_directory(folder / "real");
    const auto target = folder / "real" / "user.ini";
    WriteBytes(target, "[A]\r\nk=1\r\n");
    fs::create_directory(folder / "Users");
    fs::create_symlink("../real/user.ini", folder / "Users" / "user.ini");
    const users::Status status = users::WriteIni("A", "k", "2", folder / "Users" / "user.ini");
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.reason, "the user file is a link");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder / "Users" / "user.ini")));
    EXPECT_EQ(ReadBytes(target), "[A]\r\nk=1\r\n");
    EXPECT_EQ(FolderListing(folder / "real"), "user.ini\n");
    EXPECT_EQ(users::ReadIni("A", "k", "none", folder / "Users" / "user.ini"), "none");
}
#endif

TEST(WriteIniSequence, RefusesEverythingWhenOneValueCannotBeStored) {
    TempFolder folder;
    const auto file = folder / "user.ini";
    WriteBytes(file, "[A]\r\nx=1\r\n");
    const users::Status status =
        users::WriteIniSequence({{"A", "x", "2"}, {"A", "y", "\xE2\x9C\x93"}, {"A", "z", "3"}}, file);
    EXPECT_FALSE(status.ok);
    EXPECT_NE(status.reason.find("\"y\""), std::string::npos) << status.reason;
    EXPECT_EQ(ReadBytes(file), "[A]\r\nx=1\r\n");
}

// A sequence that comes back to a section it wrote before, or adds one and
// then writes into the section before it: each write lands where one write
// alone would put it, in the order given.
TEST(WriteIniSequence, ComesBackToAnEarlierSection) {
    const struct {
        const char* name;
        std::string before;
        std::vector<users::IniWrite> writes;
        std::string after;
    } cases[] = {
        {"replace, replace, replace", "[A]\r\nx=1\r\n[B]\r\ny=1\r\n", {{"A", "x", "2"}, {"B", "y", "2"}, {"A", "x", "3"}},
         "[A]\r\nx=3\r\n[B]\r\ny=2\r\n"},
        {"add to each, then the first again", "[A]\r\nx=1\r\n[B]\r\ny=1\r\n",
         {{"A", "p", "1"}, {"B", "q", "1"}, {"A", "r", "1"}},
         "[A]\r\nx=1\r\np=1\r\nr=1\r\n[B]\r\ny=1\r\nq=1\r\n"},
        {"a new section, then the one before", "[A]\nx=1\n", {{"C", "z", "1"}, {"A", "x", "longer value"}, {"C", "w", "2"}},
         "[A]\nx=longer value\n[C]\nz=1\nw=2\n"},
        {"lone CR, back and forth", "[A]\rx=1\r[B]\ry=1\r", {{"B", "y", "22"}, {"A", "x", "33"}, {"B", "n", "4"}},
         "[A]\rx=33\r[B]\ry=22\rn=4\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const auto file = folder / "user.ini";
        WriteBytes(file, c.before);
        const users::Status status = users::WriteIniSequence(c.writes, file);
        ASSERT_TRUE(status.ok) << status.reason;
        EXPECT_EQ(ReadBytes(file), c.after);
    }
}

}  // namespace
