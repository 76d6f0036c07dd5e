// The file of changes `apply` reads, from its bytes: the rows it gives, or
// why it is refused as a whole.
#include "change_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "json_number.h"
#include "temp_folder.h"

namespace {

using cli::ChangeEncoding;
using cli::ChangeFormat;

// What a reading of a file of changes gave: its rows, or why the file as a
// whole was refused (then no rows).
struct ChangeFile {
    std::vector<cli::ChangeRow> rows;
    std::string failure;
};

ChangeFile Collected(const cli::ChangeSource& source) {
    ChangeFile file;
    file.failure = source.Read([&](cli::ChangeRow& row) { file.rows.push_back(std::move(row)); });
    if (!file.failure.empty()) {
        file.rows.clear();
    }
    return file;
}

ChangeFile ChangesFrom(const std::string& bytes, ChangeFormat format, ChangeEncoding encoding = ChangeEncoding::Utf8) {
    return Collected(cli::ChangeSource::OfBytes(bytes, format, encoding));
}

ChangeFile ReadChangeFile(const std::filesystem::path& file, std::optional<ChangeFormat> format = std::nullopt) {
    return Collected(cli::ChangeSource::OfFile(file, format));
}

// A row as a test states it: the problem only as there or not.
struct Row {
    std::size_t number = 0;
    std::string user;
    std::string field;
    std::string value;
    bool numberLiteral = false;
    bool problem = false;

    bool operator==(const Row&) const = default;
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << "{" << row.number << ", \"" << row.user << "\", \"" << row.field << "\", \"" << row.value << "\""
         << (row.numberLiteral ? ", number" : "") << (row.problem ? ", PROBLEM" : "") << "}";
}

testing::AssertionResult Holds(const std::string& text, const std::string& part) {
    if (text.find(part) != std::string::npos) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "\"" << text << "\" does not hold \"" << part << "\"";
}

Row Change(std::size_t number, std::string user, std::string field, std::string value) {
    return {number, std::move(user), std::move(field), std::move(value), false, false};
}

Row Number(std::size_t number, std::string user, std::string field, std::string literal) {
    return {number, std::move(user), std::move(field), std::move(literal), true, false};
}

Row Problem(std::size_t number, std::string user = "") { return {number, std::move(user), "", "", false, true}; }

std::vector<Row> RowsOf(const ChangeFile& file) {
    std::vector<Row> rows;
    for (const cli::ChangeRow& row : file.rows) {
        rows.push_back({row.number, row.user, row.field, row.value, row.numberLiteral, !row.problem.empty()});
    }
    return rows;
}

struct RowsCase {
    std::string name;
    std::string bytes;
    std::vector<Row> rows;
};

void ExpectRows(const std::vector<RowsCase>& cases, ChangeFormat format) {
    for (const RowsCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ChangeFile file = ChangesFrom(c.bytes, format);
        EXPECT_EQ(file.failure, "");
        EXPECT_EQ(RowsOf(file), c.rows);
    }
}

// A file refused as a whole, and what its failure must name.
struct RefusedCase {
    std::string name;
    std::string bytes;
    std::vector<std::string> named;
};

void ExpectRefused(const std::vector<RefusedCase>& cases, ChangeFormat format) {
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ChangeFile file = ChangesFrom(c.bytes, format);
        EXPECT_NE(file.failure, "");
        EXPECT_TRUE(file.rows.empty());
        for (const std::string& part : c.named) {
            EXPECT_TRUE(Holds(file.failure, part));
        }
    }
}

TEST(ChangeFileCsv, LongRows) {
    ExpectRows(
        {
            {"a second header row is a row",
             "user,field,value\r\nana.ini,Group,2\r\nuser,field,value\r\n",
             {Change(2, "ana.ini", "Group", "2"), Change(3, "user", "field", "value")}},
            {"a header's names in the second row, the first a row, are a row",
             "ana.ini,Group,2\r\nuser,field,value\r\nuser,Group\r\n",
             {Change(1, "ana.ini", "Group", "2"), Change(2, "user", "field", "value"), Problem(3, "user")}},
            {"a row of the user alone is a problem, not a blank line",
             "user,field,value\r\nana.ini\r\ncarla.ini,Ban,0\r\n",
             {Problem(2, "ana.ini"), Change(3, "carla.ini", "Ban", "0")}},
            {"header, CRLF",
             "user,field,value\r\nana.ini,Email,a@example.com\r\nbob.ini,Group,007\r\n",
             {Change(2, "ana.ini", "Email", "a@example.com"), Change(3, "bob.ini", "Group", "007")}},
            {"header in other letter case, LF, no last line end",
             "USER,Field,VALUE\nana.ini,Ban,1",
             {Change(2, "ana.ini", "Ban", "1")}},
            {"no header, lone CR",
             "ana.ini,Email,x\rbob.ini,Ban,0\r",
             {Change(1, "ana.ini", "Email", "x"), Change(2, "bob.ini", "Ban", "0")}},
            {"UTF-8 mark before the header",
             "\xEF\xBB\xBFuser,field,value\r\nana.ini,Group,2\r\n",
             {Change(2, "ana.ini", "Group", "2")}},
            {"quotes, commas, line breaks, blanks, empty values, UTF-8",
             "ana.ini,Email,\"a, \"\"b\"\"\"\r\nana.ini,Char1.Nome, x \r\nana.ini,Email,\r\n"
             "zo\xC3\xAB.ini,Char2.Nome,\"Ren\xC3\xA9\x65\r\nline\"\r\n",
             {Change(1, "ana.ini", "Email", "a, \"b\""), Change(2, "ana.ini", "Char1.Nome", " x "),
              Change(3, "ana.ini", "Email", ""), Change(4, "zo\xC3\xAB.ini", "Char2.Nome", "Ren\xC3\xA9\x65\r\nline")}},
            {"a row of two fields and one of four",
             "user,field,value\r\nana.ini,Email\r\nbob.ini,Ban,1,2\r\ncarla.ini,Ban,0\r\n",
             {Problem(2, "ana.ini"), Problem(3, "bob.ini"), Change(4, "carla.ini", "Ban", "0")}},
            {"blank lines and a lone \"\" are skipped, but still counted",
             "user,field,value\r\n\r\n\"\"\r\nana.ini,Ban,0\r\n\r\n",
             {Change(3, "ana.ini", "Ban", "0")}},
            {"a header of other names is a row", "name,field,value\r\n", {Change(1, "name", "field", "value")}},
            {"nothing at all", "", {}},
        },
        ChangeFormat::Csv);
}

TEST(ChangeFileCsv, WideRowsOneUserARow) {
    ExpectRows(
        {
            {"the export's header, CRLF",
             "user,Username,Password,Email,Group,Ban\r\n"
             "ana.ini,ana,secret,\"a, \"\"b\"\"\",007,0\r\n"
             "zo\xC3\xAB.ini,Zo\xC3\xAB,, x ,,1\r\n",
             {Change(2, "ana.ini", "Username", "ana"), Change(2, "ana.ini", "Password", "secret"),
              Change(2, "ana.ini", "Email", "a, \"b\""), Change(2, "ana.ini", "Group", "007"),
              Change(2, "ana.ini", "Ban", "0"), Change(3, "zo\xC3\xAB.ini", "Username", "Zo\xC3\xAB"),
              Change(3, "zo\xC3\xAB.ini", "Password", ""), Change(3, "zo\xC3\xAB.ini", "Email", " x "),
              Change(3, "zo\xC3\xAB.ini", "Group", ""), Change(3, "zo\xC3\xAB.ini", "Ban", "1")}},
            {"without Password, names as written, LF, UTF-8 mark",
             "\xEF\xBB\xBFUSER,username,char3.HP\nana.ini,ana,50\n",
             {Change(2, "ana.ini", "username", "ana"), Change(2, "ana.ini", "char3.HP", "50")}},
            {"lone CR, a quoted line break",
             "user,Char1.Nome\r\"ana.ini\",\"two\rlines\"\rbob.ini,\r",
             {Change(2, "ana.ini", "Char1.Nome", "two\rlines"), Change(3, "bob.ini", "Char1.Nome", "")}},
            {"a short record and a long one are one problem each",
             "user,Email,Group\r\nana.ini,a\r\nbob.ini,b,2\r\ncarla.ini,c,3,4\r\n",
             {Problem(2, "ana.ini"), Change(3, "bob.ini", "Email", "b"), Change(3, "bob.ini", "Group", "2"),
              Problem(4, "carla.ini")}},
            {"blank lines skipped, still counted",
             "user,Ban\r\n\"\"\r\n\r\nana.ini,1\r\n",
             {Change(3, "ana.ini", "Ban", "1")}},
            {"a header alone", "user,Email\r\n", {}},
        },
        ChangeFormat::Csv);
}

TEST(ChangeFileCsv, ProblemRowsSayBothCounts) {
    const ChangeFile file = ChangesFrom("user,Email,Group\r\nana.ini,a\r\n", ChangeFormat::Csv);
    ASSERT_EQ(file.rows.size(), 1u);
    EXPECT_EQ(file.rows[0].problem, "a row holds 3 fields, as the header does, this one 2");
}

TEST(ChangeFileCsv, RefusedFiles) {
    ExpectRefused(
        {
            {"a column that is no field", "user,Email,Bogus\r\nana.ini,a,b\r\n", {"column 3", "\"Bogus\""}},
            {"no fourth slot", "user,Char4.Nome\r\n", {"column 2", "\"Char4.Nome\""}},
            {"a field twice, in other letter case",
             "user,Email,Group,email\r\nana.ini,a,1,b\r\n",
             {"column 4", "\"email\"", "column 2"}},
            {"a character field twice", "user,Char1.HP,char1.hp\r\n", {"column 3", "\"char1.hp\""}},
            {"the user column alone", "user\r\nana.ini\r\n", {}},
            {"a quote inside a bare field", "ana.ini,Email,a\"b\"\n", {"record 1"}},
            {"an unclosed quote", "user,field,value\nana.ini,Email,\"unclosed\n", {}},
        },
        ChangeFormat::Csv);
}

TEST(ChangeFileJson, ChangeObjects) {
    ExpectRows(
        {
            {"texts and numbers",
             R"([{"user":"ana.ini","field":"Email","value":"a@example.com"},)"
             R"({"field":"Group","user":"bob.ini","value":7,"note":"ignored"}])",
             {Change(1, "ana.ini", "Email", "a@example.com"), Number(2, "bob.ini", "Group", "7")}},
            {"numbers keep their text",
             R"([{"user":"a","field":"Group","value":1E2},{"user":"a","field":"Char1.X","value":1.10},)"
             R"({"user":"a","field":"Char1.Gold","value":12345678901234567890123},)"
             R"({"user":"a","field":"Ban","value":-0},{"user":"a","field":"Char1.Y","value":0.5e1},)"
             R"({"user":"a","field":"Char1.Exp","value":1E400},{"user":"a","field":"Char1.Agi","value":1e+2}])",
             {Number(1, "a", "Group", "1E2"), Number(2, "a", "Char1.X", "1.10"),
              Number(3, "a", "Char1.Gold", "12345678901234567890123"), Number(4, "a", "Ban", "-0"),
              Number(5, "a", "Char1.Y", "0.5e1"), Number(6, "a", "Char1.Exp", "1E400"),
              Number(7, "a", "Char1.Agi", "1e+2")}},
            {"digits, escapes and UTF-8 inside texts",
             "[{\"user\":\"u\\\\\",\"field\":\"Email\",\"value\":\"\\\"12\\\" -3,4\"},"
             "{\"user\":\"Ren\\u00e9e\",\"field\":\"Char1.Nome\",\"value\":\"Zo\xC3\xAB\"},"
             "{\"user\":\"v\",\"field\":\"Group\",\"value\":-3}]",
             {Change(1, "u\\", "Email", "\"12\" -3,4"), Change(2, "Ren\xC3\xA9\x65", "Char1.Nome", "Zo\xC3\xAB"),
              Number(3, "v", "Group", "-3")}},
            {"a later key wins", R"([{"user":"a","field":"Email","value":"x","value":"y"}])",
             {Change(1, "a", "Email", "y")}},
            {"UTF-8 mark, blanks around tokens",
             "\xEF\xBB\xBF [ {\"user\" : \"a\" , \"field\" : \"Ban\" , \"value\" : 1 } ] \n",
             {Number(1, "a", "Ban", "1")}},
            {"an empty array", "[]", {}},
        },
        ChangeFormat::Json);
}

TEST(ChangeFileJson, BadChangeObjectsAreProblemRows) {
    // A change after every two that are none: three in a row refuse the file.
    const std::string good = R"({"user":"a","field":"Email","value":"x"})";
    ExpectRows(
        {
            {"items that are no objects", R"([1,"a.ini",)" + good + R"(,null,[1,2],)" + good + R"(,true])",
             {Problem(1), Problem(2), Change(3, "a", "Email", "x"), Problem(4), Problem(5),
              Change(6, "a", "Email", "x"), Problem(7)}},
            {"values that are neither text nor number",
             R"([{"user":"a","field":"Email","value":null},{"user":"a","field":"Email","value":true},)" + good +
                 R"(,{"user":"a","field":"Email","value":{"x":1}},{"user":"a","field":"Email","value":[1]}])",
             {Problem(1, "a"), Problem(2, "a"), Change(3, "a", "Email", "x"), Problem(4, "a"), Problem(5, "a")}},
            {"a key missing or of the wrong kind",
             R"([{"user":"a","field":"Email"},{"user":"a","value":"x"},)" + good +
                 R"(,{"field":"Email","value":"x"},{"user":5,"field":"Email","value":"x"},)" + good +
                 R"(,{"user":"a","field":1,"value":"x"},{}])",
             {Problem(1, "a"), Problem(2, "a"), Change(3, "a", "Email", "x"), Problem(4), Problem(5),
              Change(6, "a", "Email", "x"), Problem(7, "a"), Problem(8)}},
        },
        ChangeFormat::Json);
}

// Rows in a row that are no changes make the file one that is none: it is
// refused, with none of its rows handed on.
TEST(ChangeFile, ThreeRowsInARowThatAreNoChangesRefuseTheFile) {
    ExpectRefused(
        {
            {"lines without commas", "root:x:0:0\nbin:x:1:1\nsys:x:2:2\n", {"this is not a change file: rows 1 to 3"}},
            {"fields that are none", "a,one,1\na,two,2\na,three,3\n", {"rows 1 to 3"}},
            {"after a change", "a,Email,x\n1\n2,3\n4,5,6,7\n", {"rows 2 to 4"}},
            {"blank lines do not break the run", "1\n\n2\n\n3\n", {"rows 1 to 3"}},
            {"wide rows of the wrong length", "user,Email\na\nb,c,d\ne,f,g\n", {"rows 2 to 4"}},
        },
        ChangeFormat::Csv);
    ExpectRefused({{"items that are no changes", R"([1,{"user":"a","field":"x","value":1},[]])", {"rows 1 to 3"}},
                   {"exported users with no key that is one",
                    R"([{"user":"a","account":{"x":1}},{"user":"b","account":{"y":1}},{"user":"c","z":1}])",
                    {"rows 1 to 3"}}},
                  ChangeFormat::Json);
    // Two, then a change: the run starts again.
    const ChangeFile some = ChangesFrom("1\n2\na,Email,x\n3\n4\na,Group,2\n", ChangeFormat::Csv);
    EXPECT_EQ(some.failure, "");
    EXPECT_EQ(RowsOf(some), (std::vector<Row>{Problem(1, "1"), Problem(2, "2"), Change(3, "a", "Email", "x"),
                                              Problem(4, "3"), Problem(5, "4"), Change(6, "a", "Group", "2")}));
    // An exported user with one key that is none and one that is a field is a change.
    const ChangeFile mixed = ChangesFrom(
        R"([{"user":"a","account":{"x":1,"Email":"e"}},{"user":"b","account":{"y":1,"Email":"f"}},{"user":"c","z":1}])",
        ChangeFormat::Json);
    EXPECT_EQ(mixed.failure, "");
    EXPECT_EQ(RowsOf(mixed), (std::vector<Row>{Problem(1, "a"), Change(1, "a", "Email", "e"), Problem(2, "b"),
                                               Change(2, "b", "Email", "f"), Problem(3, "c")}));
}

TEST(ChangeFileJson, ExportObjects) {
    ExpectRows(
        {
            {"an account without Password, two slots",
             R"([{"user":"ana.ini","banned":false,)"
             R"("account":{"Username":"ana","Email":"a@example.com","Group":"2","Ban":"0"},)"
             R"("slots":[{"slot":1,"inUse":true,"values":{"Nome":"Anakin","Dir":"","HP":50,"Exp":1.50E1}},)"
             R"({"slot":3,"inUse":false,"values":{"Nome":"","armor4":"007"}}]}])",
             {Change(1, "ana.ini", "Username", "ana"), Change(1, "ana.ini", "Email", "a@example.com"),
              Change(1, "ana.ini", "Group", "2"), Change(1, "ana.ini", "Ban", "0"),
              Change(1, "ana.ini", "Char1.Nome", "Anakin"), Change(1, "ana.ini", "Char1.Dir", ""),
              Number(1, "ana.ini", "Char1.HP", "50"), Number(1, "ana.ini", "Char1.Exp", "1.50E1"),
              Change(1, "ana.ini", "Char3.Nome", ""), Change(1, "ana.ini", "Char3.armor4", "007")}},
            {"an account with Password, no slots",
             R"([{"user":"bob.ini","banned":true,"account":{"Username":"bob","Password":"s3cret","Ban":1}}])",
             {Change(1, "bob.ini", "Username", "bob"), Change(1, "bob.ini", "Password", "s3cret"),
              Number(1, "bob.ini", "Ban", "1")}},
            {"slots alone, the slot as 2.0",
             R"([{"user":"c.ini","slots":[{"values":{"Level":"3"},"slot":2.0}]}])",
             {Change(1, "c.ini", "Char2.Level", "3")}},
            {"mixed with change objects",
             R"([{"user":"a","field":"Email","value":"x"},{"user":"b","account":{"Group":"5"}},)"
             R"({"user":"c","field":"Ban","value":0}])",
             {Change(1, "a", "Email", "x"), Change(2, "b", "Group", "5"), Number(3, "c", "Ban", "0")}},
        },
        ChangeFormat::Json);
}

TEST(ChangeFileJson, BadExportObjectsAreProblemRows) {
    ExpectRows(
        {
            {"no user", R"([{"account":{"Email":"x"}},{"user":7,"slots":[]}])", {Problem(1), Problem(2)}},
            {"keys no field, the good ones kept",
             R"([{"user":"a","account":{"Bogus":"1","Email":"x","Char1.Nome":"y"},)"
             R"("slots":[{"slot":1,"values":{"Nome":"n","Char1.HP":"1","Email":"e","HP":"9"}}]}])",
             {Problem(1, "a"), Change(1, "a", "Email", "x"), Problem(1, "a"), Change(1, "a", "Char1.Nome", "n"),
              Problem(1, "a"), Problem(1, "a"), Change(1, "a", "Char1.HP", "9")}},
            {"values neither text nor number",
             R"([{"user":"a","account":{"Email":null,"Group":true},"slots":[{"slot":1,"values":{"HP":{"x":[[1]]}}}]}])",
             {Problem(1, "a"), Problem(1, "a"), Problem(1, "a")}},
            {"slots out of range or of the wrong kind",
             R"([{"user":"a","slots":[{"slot":4,"values":{"HP":"1"}},{"slot":"1","values":{"HP":"1"}},)"
             R"({"slot":1.5,"values":{"HP":"1"}},{"values":{"HP":"1"}},7,{"slot":0}]}])",
             {Problem(1, "a"), Problem(1, "a"), Problem(1, "a"), Problem(1, "a"), Problem(1, "a"), Problem(1, "a")}},
            {"parts of the wrong kind, keys unknown",
             R"([{"user":"a","account":["Email"],"slots":{"slot":1},"extra":1},)"
             R"({"user":"b","slots":[{"slot":2,"values":[1],"Nome":"x"}]}])",
             {Problem(1, "a"), Problem(1, "a"), Problem(1, "a"), Problem(2, "b"), Problem(2, "b")}},
        },
        ChangeFormat::Json);
}

TEST(ChangeFileJson, ProblemsNameTheKey) {
    const ChangeFile file = ChangesFrom(
        R"([{"user":"a","account":{"Bogus":"1"},"slots":[{"slot":2,"values":{"Nom":"x","HP":null}}],"extra":1}])",
        ChangeFormat::Json);
    ASSERT_EQ(file.rows.size(), 4u);
    EXPECT_TRUE(Holds(file.rows[0].problem, "\"Bogus\""));
    EXPECT_TRUE(Holds(file.rows[1].problem, "\"Nom\""));
    EXPECT_TRUE(Holds(file.rows[1].problem, "slot 2"));
    EXPECT_TRUE(Holds(file.rows[2].problem, "\"HP\""));
    EXPECT_TRUE(Holds(file.rows[3].problem, "\"extra\""));
}

TEST(ChangeFileJson, RefusedFiles) {
    ExpectRefused(
        {
            {"cut short", R"([{"user": "ana.ini",)", {}},
            {"an object, not an array", R"({"user":"a","field":"Email","value":"x"})", {}},
            {"a number alone", "12", {}},
            {"empty", "", {}},
            {"a leading zero", R"([{"user":"a","field":"Ban","value":01}])", {}},
            {"a point without digits", R"([{"user":"a","field":"Ban","value":1.}])", {}},
            {"a sign alone", "[-]", {}},
            {"a plus sign", "[+1]", {}},
            {"hexadecimal", "[0x10]", {}},
            {"something after the array", "[] x", {}},
            {"a second array", "[][]", {}},
            {"a comment", "[] // done", {}},
            {"a text cut short", "[\"abc]", {}},
            {"bytes that are no UTF-8 in a text", "[\"\xFF\"]", {}},
        },
        ChangeFormat::Json);
}

TEST(ChangeFileJson, DeepNestingIsOneProblemRow) {
    const std::size_t depth = 100000;
    const std::string bytes = "[" + std::string(depth, '[') + std::string(depth, ']') + ",{\"user\":\"a\",\"field\":" +
                              "\"Ban\",\"value\":\"1\"}]";
    const ChangeFile file = ChangesFrom(bytes, ChangeFormat::Json);
    EXPECT_EQ(file.failure, "");
    EXPECT_EQ(RowsOf(file), (std::vector<Row>{Problem(1), Change(2, "a", "Ban", "1")}));
}

// A file is read a piece at a time: values of megabytes cross every place
// where one piece ends and the next begins, in numbers, in escapes and in
// quoted CSV fields, and the UTF-8 mark is left out of the first piece only.
TEST(ChangeFileRead, ValuesLongerThanWhatIsReadAtATime) {
    const std::size_t megabytes = 3;
    const std::string digits(megabytes << 20, '7');
    std::string escaped;
    std::string unescaped;
    std::string quoted;
    std::string csvText;
    while (escaped.size() < (megabytes << 20)) {
        escaped += "a\\\"\\\\";  // a, an escaped quote, an escaped backslash
        unescaped += "a\"\\";
        quoted += "b,\"\"\r\n";  // a comma, a doubled quote, a line end
        csvText += "b,\"\r\n";
    }
    const std::string mark = "\xEF\xBB\xBF";
    // The mark's bytes where a later piece of the file begins are a value's.
    const std::string markStart = "user,field,value\r\na,Email,";
    const std::string markValue = std::string((std::size_t{1} << 20) - markStart.size(), 'p') + mark + "q";
    const testing_support::TempFolder folder;
    const struct {
        std::string name;
        std::string bytes;
        std::vector<Row> rows;
    } cases[] = {
        {"long.json",
         mark + "[{\"user\":\"a\",\"field\":\"Char1.Gold\",\"value\":" + digits + "},{\"user\":\"b\",\"field\":\"Email\",\"value\":\"" +
             escaped + "\"},{\"user\":\"c\",\"field\":\"Char1.Exp\",\"value\":-1.5e3}]",
         {Number(1, "a", "Char1.Gold", digits), Change(2, "b", "Email", unescaped), Number(3, "c", "Char1.Exp", "-1.5e3")}},
        {"long.csv",
         mark + "user,field,value\r\na,Email,\"" + quoted + "\"\r\nb,Group,2\r\n",
         {Change(2, "a", "Email", csvText), Change(3, "b", "Group", "2")}},
        {"wide.csv",
         mark + "user,Email,Group\r\na,\"" + quoted + "\",3\r\n\xEF\xBB\xBF,x,4\r\n",
         {Change(2, "a", "Email", csvText), Change(2, "a", "Group", "3"), Change(3, mark, "Email", "x"),
          Change(3, mark, "Group", "4")}},
        {"mark.csv", markStart + markValue + "\r\n", {Change(2, "a", "Email", markValue)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::WriteBytes(folder / c.name, c.bytes);
        const ChangeFile file = ReadChangeFile(folder / c.name);
        EXPECT_EQ(file.failure, "");
        // Compared by size and bytes: a failure would print megabytes.
        const std::vector<Row> rows = RowsOf(file);
        ASSERT_EQ(rows.size(), c.rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(rows[i].number, c.rows[i].number);
            EXPECT_EQ(rows[i].user, c.rows[i].user);
            EXPECT_EQ(rows[i].field, c.rows[i].field);
            EXPECT_EQ(rows[i].value.size(), c.rows[i].value.size());
            EXPECT_TRUE(rows[i].value == c.rows[i].value);
            EXPECT_EQ(rows[i].numberLiteral, c.rows[i].numberLiteral);
        }
    }
}

// A file that is not UTF-8 is refused with the line of its first fault;
// said to be in the ANSI code page (Windows-1252 here), it is read in it,
// unless it carries the UTF-8 mark. Characters cut by the end of a piece of
// the file still count as whole.
TEST(ChangeFileRead, TheFilesEncoding) {
    const std::string padding(3 << 20, 'p');  // values of megabytes: pieces end inside them
    std::string euros;  // three bytes each: the ends of pieces fall inside characters
    for (int i = 0; i < 1'200'000; ++i) {
        euros += "\xE2\x82\xAC";
    }
    const struct {
        std::string name;
        std::string bytes;
        ChangeFormat format;
        ChangeEncoding encoding;
        std::string failure;  // empty: read, with `value` as row 2's value
        std::string value;
    } cases[] = {
        {"UTF-8", "user,field,value\r\na,Email,caf\xC3\xA9\r\n", ChangeFormat::Csv, ChangeEncoding::Utf8, "", "caf\xC3\xA9"},
        {"Windows-1252 taken for UTF-8", "user,field,value\r\na,Group,1\r\nb,Email,caf\xE9\r\n", ChangeFormat::Csv,
         ChangeEncoding::Utf8, "the file is not UTF-8 (line 3)", ""},
        {"a surrogate's bytes", "user,field,value\na,Email,\xED\xA0\x80\n", ChangeFormat::Csv, ChangeEncoding::Utf8,
         "the file is not UTF-8 (line 2)", ""},
        {"an overlong slash", "[{\"user\":\"a\",\"field\":\"Email\",\n\"value\":\"\xC0\xAF\"}]", ChangeFormat::Json,
         ChangeEncoding::Utf8, "the file is not UTF-8 (line 2)", ""},
        {"a character cut at the end", "user,field,value\r\na,Email,caf\xC3", ChangeFormat::Csv, ChangeEncoding::Utf8,
         "the file is not UTF-8 (line 2)", ""},
        {"UTF-8 across pieces", "user,field,value\r\na,Email,\"" + euros + "\"\r\n", ChangeFormat::Csv,
         ChangeEncoding::Utf8, "", euros},
        {"a fault after megabytes", "user,field,value\r\na,Email,\"" + padding + "\r\n\xFF\"\r\n", ChangeFormat::Csv,
         ChangeEncoding::Utf8, "the file is not UTF-8 (line 3)", ""},
        {"ANSI", "user,field,value\r\na,Email,caf\xE9 \x80\r\n", ChangeFormat::Csv, ChangeEncoding::Ansi, "",
         "caf\xC3\xA9 \xE2\x82\xAC"},
        {"ANSI across pieces", "user,field,value\r\na,Email,\"" + padding + "\xE9\"\r\n", ChangeFormat::Csv,
         ChangeEncoding::Ansi, "", padding + "\xC3\xA9"},
        {"ANSI JSON", "[{\"user\":\"a\",\"field\":\"Email\",\"value\":\"\xE9t\xE9\"}]", ChangeFormat::Json,
         ChangeEncoding::Ansi, "", "\xC3\xA9t\xC3\xA9"},
        {"ANSI said, the UTF-8 mark there", "\xEF\xBB\xBFuser,field,value\r\na,Email,caf\xC3\xA9\r\n", ChangeFormat::Csv,
         ChangeEncoding::Ansi, "", "caf\xC3\xA9"},
        {"ANSI said, the mark there, not UTF-8", "\xEF\xBB\xBFuser,field,value\r\na,Email,caf\xE9\r\n", ChangeFormat::Csv,
         ChangeEncoding::Ansi, "the file is not UTF-8 (line 2)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ChangeFile file = ChangesFrom(c.bytes, c.format, c.encoding);
        EXPECT_EQ(file.failure, c.failure);
        if (c.failure.empty()) {
            ASSERT_EQ(file.rows.size(), 1u);
            EXPECT_EQ(file.rows[0].value.size(), c.value.size());
            EXPECT_TRUE(file.rows[0].value == c.value);
        } else {
            EXPECT_TRUE(file.rows.empty());
        }
    }
}

TEST(ChangeFileRead, FormatOfName) {
    const std::vector<std::pair<std::string, ChangeFormat>> cases = {
        {"changes.json", ChangeFormat::Json},   {"changes.JsOn", ChangeFormat::Json},
        {"dir/x.JSON", ChangeFormat::Json},     {"changes.csv", ChangeFormat::Csv},
        {"changes", ChangeFormat::Csv},         {"json", ChangeFormat::Csv},
        {"changes.json.bak", ChangeFormat::Csv}, {"x.json/changes", ChangeFormat::Csv},
    };
    for (const auto& [name, format] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(cli::FormatOfName(name), format);
    }
}

TEST(ChangeFileRead, TheFormatGivenWinsOverTheName) {
    const testing_support::TempFolder folder;
    const std::string json = R"([{"user":"a","field":"Ban","value":1}])";
    const std::string csv = "user,Ban\r\na,1\r\n";
    testing_support::WriteBytes(folder / "changes.JSON", json);
    testing_support::WriteBytes(folder / "json.txt", json);
    testing_support::WriteBytes(folder / "csv.json", csv);
    const std::vector<Row> fromJson = {Number(1, "a", "Ban", "1")};
    const std::vector<Row> fromCsv = {Change(2, "a", "Ban", "1")};

    EXPECT_EQ(RowsOf(ReadChangeFile(folder / "changes.JSON")), fromJson);
    EXPECT_EQ(RowsOf(ReadChangeFile(folder / "json.txt", ChangeFormat::Json)), fromJson);
    EXPECT_EQ(RowsOf(ReadChangeFile(folder / "csv.json", ChangeFormat::Csv)), fromCsv);
    // By their names alone each is misread, and refused.
    EXPECT_NE(ReadChangeFile(folder / "csv.json").failure, "");
    EXPECT_NE(ReadChangeFile(folder / "json.txt").failure, "");
}

TEST(ChangeFileRead, AFileThatCannotBeRead) {
    const testing_support::TempFolder folder;
    for (const std::filesystem::path& path : {folder / "missing.csv", folder.path()}) {
        SCOPED_TRACE(path.string());
        const ChangeFile file = ReadChangeFile(path);
        // Named in the message (quoted where its folders' backslashes ask for it).
        ASSERT_FALSE(path.filename().empty());
        EXPECT_TRUE(Holds(file.failure, path.filename().string())) << file.failure;
        EXPECT_TRUE(file.rows.empty());
    }
}

struct NumberCase {
    std::string literal;
    bool wholeNumber;
    std::optional<std::string> value;
};

TEST(ChangeFileJsonNumber, NumberAsValue) {
    const std::string digits254 = "1" + std::string(253, '0');
    const std::vector<NumberCase> cases = {
        {"1.10", false, "1.10"},
        {"1E2", false, "1E2"},
        {"-0", false, "-0"},
        {"1.5", false, "1.5"},
        {"1E999999999", false, "1E999999999"},
        {"1.0", true, "1"},
        {"1E2", true, "100"},
        {"1e+2", true, "100"},
        {"1.50E1", true, "15"},
        {"150E-1", true, "15"},
        {"0.5e1", true, "5"},
        {"-1.5E3", true, "-1500"},
        {"-0", true, "0"},
        {"-0.0", true, "0"},
        {"0E999999999", true, "0"},
        {"0.000E-99999999999999999999", true, "0"},
        {"-12", true, "-12"},
        {"0", true, "0"},
        {"12345678901234567890123", true, "12345678901234567890123"},
        {"0.0000000000000000000001E22", true, "1"},
        {"1000000E-6", true, "1"},
        {"1E253", true, digits254},
        {"-1E253", true, "-" + digits254},
        {"1.5", true, std::nullopt},
        {"1E-1", true, std::nullopt},
        {"-0.001", true, std::nullopt},
        {"10E-2", true, std::nullopt},
        {"1E254", true, std::nullopt},
        {"1E999999999", true, std::nullopt},
        {"1E99999999999999999999999", true, std::nullopt},
        {"1E-99999999999999999999999", true, std::nullopt},
        {"1" + std::string(254, '0'), true, std::nullopt},
        {"01", false, std::nullopt},
        {"1.", false, std::nullopt},
        {".5", true, std::nullopt},
        {"+1", true, std::nullopt},
        {"1e", false, std::nullopt},
        {"1E+", true, std::nullopt},
        {"-", false, std::nullopt},
        {"", true, std::nullopt},
        {" 1", false, std::nullopt},
        {"1 ", true, std::nullopt},
        {"1,5", false, std::nullopt},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.literal + (c.wholeNumber ? " as a whole number" : " as text"));
        std::string why;
        EXPECT_EQ(cli::NumberAsValue(c.literal, c.wholeNumber, &why), c.value);
        EXPECT_EQ(why.empty(), c.value.has_value()) << why;
    }
}

TEST(ChangeFileJsonNumber, WhySaysWhatIsWrong) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1.5", "1.5 is not a whole number"},
        {"1E254", "1E254 has more than 254 digits as a whole number"},
        {"01", "01 is not a JSON number"},
    };
    for (const auto& [literal, expected] : cases) {
        std::string why;
        EXPECT_FALSE(cli::NumberAsValue(literal, true, &why));
        EXPECT_EQ(why, expected);
    }
}

}  // namespace
