// The conditions and the TEXT of `find`: parsed, then matched against users
// built by hand and against real user files read as `find` reads them.
#include "find_query.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "account.h"
#include "temp_folder.h"

namespace {

using cli::Comparison;
using cli::Condition;
using cli::FindHit;
using cli::FindMatcher;
using cli::FindQuery;
using cli::ParseCondition;
using cli::Reach;
using cli::UserView;
using testing_support::TempFolder;
using testing_support::WriteBytes;

// A user's values by field name; every other value is empty.
using Values = std::map<std::string, std::string>;

// One test user in two forms: `values` feeds the hand-built views and `file` the user files on
// disk. Both are matched against the same rows of MatchRows(), so a value changed in one must be
// changed in the other, or the two matching tests disagree.
struct User {
    std::string entry;
    Values values;
    std::string file;  // the same values as a UTF-8 user file
};

// The order matters twice: HitRow picks a user by index, and the `found` strings of MatchRow list
// names in this order, which must also be the order in which OpenServer lists the files.
const std::vector<User>& Users() {
    static const std::vector<User> users = {
        {"ana.ini",
         {{"Username", "ana"},
          {"Password", "pw"},
          {"Email", "Ana@Example.com"},
          {"Group", "2"},
          {"Ban", "0"},
          {"Char1.Nome", "Anakin"},
          {"Char1.Level", "45"},
          {"Char3.Nome", "Вася"},
          {"Char3.Level", "0051"}},
         "[Generale]\r\nUsername=ana\r\nPassword=pw\r\nEmail=Ana@Example.com\r\nGroup=2\r\nBan=0\r\n"
         "[Char1]\r\nNome=Anakin\r\nLevel=45\r\n[Char3]\r\nNome=Вася\r\nLevel=0051\r\n"},
        {"bob.ini",
         {{"Username", "Bob"}, {"Group", "02"}, {"Ban", "01"}, {"Char1.Nome", "Σοφία"}, {"Char1.Level", "abc"}},
         "[Generale]\r\nUsername=Bob\r\nGroup=02\r\nBan=01\r\n[Char1]\r\nNome=Σοφία\r\nLevel=abc\r\n"},
        {"carla.ini",
         {{"Username", "carla"},
          {"Email", "carla@mail.test"},
          {"Ban", "1.0"},
          {"Char1.Level", "-000"},
          {"Char2.Nome", "Skywalker"},
          {"Char2.Level", "123456789012345678901234567890"}},
         "[Generale]\r\nUsername=carla\r\nEmail=carla@mail.test\r\nBan=1.0\r\n[Char1]\r\nLevel=-000\r\n"
         "[Char2]\r\nNome=Skywalker\r\nLevel=123456789012345678901234567890\r\n"},
    };
    return users;
}

// A field missing from the map comes out as empty text, so carla, who has no Group, is matched as
// if her Group were empty. The result keeps the address of `field`, which must therefore outlive
// the view.
cli::ShownValue Shown(const cli::Field& field, const Values& values) {
    const auto found = values.find(field.name);
    return {&field, std::string(field.writtenKey), found == values.end() ? std::string() : found->second};
}

// The view a read of every value gives.
UserView ViewOf(const Values& values) {
    UserView view;
    for (const cli::Field& field : cli::AccountFields()) {
        view.account.push_back(Shown(field, values));
    }
    for (const users::CharacterSlot slot : users::kCharacterSlots) {
        std::vector<cli::ShownValue>& shown = view.slots.emplace_back();
        for (const cli::Field& field : cli::SlotFields(slot)) {
            shown.push_back(Shown(field, values));
        }
    }
    return view;
}

// A bad expression fails the test with the parser's reason and hands back an empty condition, so
// the test goes on. ASSERT_ macros cannot stand here, as they need a function that returns void.
Condition Parsed(const std::string& expression) {
    std::string why;
    const std::optional<Condition> condition = ParseCondition(expression, &why);
    if (!condition) {
        ADD_FAILURE() << expression << ": " << why;
        return {};
    }
    return *condition;
}

// Builds a query with the real parser for its conditions. For `text`, `{}` means no TEXT was given
// while "" means an empty one; FindMatcher::Make refuses the second with a message of its own.
FindQuery QueryOf(std::optional<std::string> text, const std::vector<std::string>& where, bool banned = false,
                  bool regex = false) {
    FindQuery query{std::move(text), regex, {}, banned};
    for (const std::string& expression : where) {
        query.where.push_back(Parsed(expression));
    }
    return query;
}

// Throws when the query is refused, which GoogleTest reports as a failure of the running test.
// Callers may pass a temporary query, gone once the matcher is made, so a matcher must hold its
// own copies of what it needs from it.
FindMatcher MatcherOf(const FindQuery& query) {
    std::string why;
    std::optional<FindMatcher> matcher = FindMatcher::Make(query, &why);
    if (!matcher) {
        throw std::runtime_error("no matcher: " + why);
    }
    return std::move(*matcher);
}

// What one expression must parse into. For `Char*` the field expected is that of the first slot,
// and `anySlot` alone tells it from a condition on Char1.
struct ParsedRow {
    std::string expression;
    std::string field;
    bool anySlot;
    Comparison comparison;
    std::string value;
};

// The first operator ends the field, so `Username=a=b` looks for "a=b", and the longer operator
// wins, so `Group<=-3` is LessOrEqual with "-3" and not Less with "=-3". Field names match
// ignoring case, and blanks around the field and the value are dropped.
TEST(ParseCondition, ReadsFieldOperatorAndValue) {
    const std::vector<ParsedRow> rows = {
        {"Group!=2", "Group", false, Comparison::NotEqual, "2"},
        {"char*.level >= 50", "Char1.Level", true, Comparison::GreaterOrEqual, "50"},
        {"Email~EXAMPLE", "Email", false, Comparison::Contains, "EXAMPLE"},
        {"Char2.Nome = Dark Vader ", "Char2.Nome", false, Comparison::Equal, "Dark Vader"},
        {"Username=a=b", "Username", false, Comparison::Equal, "a=b"},
        {"Group<=-3", "Group", false, Comparison::LessOrEqual, "-3"},
        {"Ban<1", "Ban", false, Comparison::Less, "1"},
        {"Char3.HP>+0", "Char3.HP", false, Comparison::Greater, "+0"},
        {"Email=", "Email", false, Comparison::Equal, ""},
    };
    for (const ParsedRow& row : rows) {
        std::string why;
        const std::optional<Condition> condition = ParseCondition(row.expression, &why);
        ASSERT_TRUE(condition) << row.expression << ": " << why;
        EXPECT_EQ(condition->expression, row.expression);
        EXPECT_EQ(condition->field.name, row.field) << row.expression;
        EXPECT_EQ(condition->anySlot, row.anySlot) << row.expression;
        EXPECT_EQ(condition->comparison, row.comparison) << row.expression;
        EXPECT_EQ(condition->value, row.value) << row.expression;
    }
}

// A refusal leaves its reason in `why`. Comparisons of size want digits with an optional sign, so
// "+" alone, "1 2", "1.5" and an empty value are refused. An empty value is fine for `=`, as the
// test before shows, but not for `~`.
TEST(ParseCondition, SaysWhatIsWrong) {
    struct Row {
        std::string expression;
        std::string why;
        bool whole;  // else the start of the message, the rest naming the fields there are
    };
    const std::string noCondition = " is no condition: write FIELD OP VALUE, OP one of = != < <= > >= ~";
    const std::vector<Row> rows = {
        {"Lvl=3", "\"Lvl\" is no field: ", false},
        {"Char*.Lvl>1", "\"Char*.Lvl\" is no field: ", false},
        {"Char4.Level=1", "\"Char4.Level\" is no field: ", false},
        {"Char*.=1", "\"Char*.\" is no field: ", false},
        {"Char1.Level>=abc", "\"Char1.Level>=abc\": >= takes a whole number", true},
        {"Group<1.5", "\"Group<1.5\": < takes a whole number", true},
        {"Group>", "\"Group>\": > takes a whole number", true},
        {"Group<=+", "\"Group<=+\": <= takes a whole number", true},
        {"Group>= 1 2", "\"Group>= 1 2\": >= takes a whole number", true},
        {"Email~", "\"Email~\": ~ takes some text to look for", true},
        {"Group", "\"Group\"" + noCondition, true},
        {"=3", "\"=3\"" + noCondition, true},
        {" ~x", "\" ~x\"" + noCondition, true},
        {"Group!3", "\"Group!3\"" + noCondition, true},
    };
    for (const Row& row : rows) {
        std::string why;
        EXPECT_FALSE(ParseCondition(row.expression, &why)) << row.expression;
        if (row.whole) {
            EXPECT_EQ(why, row.why);
        } else {
            EXPECT_TRUE(why.starts_with(row.why)) << why;
        }
    }
}

// A query and the users it finds among Users(), by entry name.
struct MatchRow {
    std::optional<std::string> text;
    std::vector<std::string> where;
    bool banned;
    std::string found;
};

// Whole numbers compare by value, also beyond 64 bits: "02" equals 2, "-000" equals 0, and the
// 30-digit level is greater than the number one below it. Text that is no whole number fits no
// size comparison, yet `!=` can hold for it: carla's empty Group is found by `Group!=2` but not by
// `Group>=-5`.
const std::vector<MatchRow>& MatchRows() {
    // carla's Ban of "1.0" shows two rules apart: `Ban=1` passes over her, while --banned counts
    // her as banned. The TEXT "A" does not find bob although his level is "abc", since a level is
    // not among the values searched. With `Char*`, one slot that fits is enough, for `!=` as well.
    static const std::vector<MatchRow> rows = {
        {{}, {"Char*.Level>=50"}, false, "ana.ini carla.ini"},  // 0051 in ana's third slot
        {{}, {"Char1.Level>=50"}, false, ""},
        {{}, {"Char*.Level<50"}, false, "ana.ini carla.ini"},  // "abc" and empty levels are no numbers
        {{}, {"Char1.Level=0"}, false, "carla.ini"},           // -000
        {{}, {"Char1.Level>-1"}, false, "ana.ini carla.ini"},
        {{}, {"Char2.Level>123456789012345678901234567889"}, false, "carla.ini"},
        {{}, {"Char2.Level<=123456789012345678901234567889"}, false, ""},
        {{}, {"Char2.Level=123456789012345678901234567890"}, false, "carla.ini"},
        {{}, {"Char*.Level!=45"}, false, "ana.ini bob.ini carla.ini"},  // any slot: ana's others differ
        {{}, {"Char*.Nome!=Anakin"}, false, "ana.ini bob.ini carla.ini"},
        {{}, {"Group=2"}, false, "ana.ini bob.ini"},  // 02 is 2
        {{}, {"Group=002"}, false, "ana.ini bob.ini"},
        {{}, {"Group!=2"}, false, "carla.ini"},
        {{}, {"Group<3"}, false, "ana.ini bob.ini"},
        {{}, {"Group>=-5"}, false, "ana.ini bob.ini"},
        {{}, {"Ban=1"}, false, "bob.ini"},  // 1.0 is no whole number: compared as text
        {{}, {}, true, "bob.ini carla.ini"},
        {{}, {"Group=2"}, true, "bob.ini"},
        {{}, {"Email~EXAMPLE"}, false, "ana.ini"},
        {{}, {"Email~.TEST"}, false, "carla.ini"},
        {{}, {"Email=ANA@example.com"}, false, "ana.ini"},
        {{}, {"Email="}, false, "bob.ini"},
        {{}, {"Username=BOB"}, false, "bob.ini"},
        {{}, {"Password=PW"}, false, "ana.ini"},
        {{}, {"Char3.Nome=ВАСЯ"}, false, "ana.ini"},
        {{}, {"Char*.Nome~ΣΟΦΊΑ"}, false, "bob.ini"},
        {{}, {"Group=2", "Char*.Level>=50"}, false, "ana.ini"},
        {{}, {"Group=2", "Email~mail"}, false, ""},
        {"A", {}, false, "ana.ini carla.ini"},
        {"ana", {"Group!=2"}, false, ""},
        {"A", {"Group!=2"}, false, "carla.ini"},
        {"ВАС", {}, false, "ana.ini"},
        {"sky", {"Ban=1"}, false, ""},
        {"sky", {}, true, "carla.ini"},
        {"zzz", {}, false, ""},
    };
    return rows;
}

std::string Described(const MatchRow& row) {
    std::string text = row.text.value_or("(no text)");
    for (const std::string& where : row.where) {
        text += " --where " + where;
    }
    return text + (row.banned ? " --banned" : "");
}

TEST(FindMatcher, AllConditionsAndTheTextMustHold) {
    for (const MatchRow& row : MatchRows()) {
        const FindMatcher matcher = MatcherOf(QueryOf(row.text, row.where, row.banned));
        std::string found;
        for (const User& user : Users()) {
            // Match gives an optional list of hits: having a value means the user matches, even
            // when the list is empty. The second part of the entry stays empty, as the values come
            // from the view.
            if (matcher.Match({user.entry, {}}, ViewOf(user.values))) {
                found += (found.empty() ? "" : " ") + user.entry;
            }
        }
        EXPECT_EQ(found, row.found) << Described(row);
    }
}

// `find` reads each user only as far as the query needs: what it finds
// must be what a full read finds.
TEST(FindMatcher, FindsTheSameInUserFilesReadAsFarAsItNeeds) {
    const TempFolder program;
    std::filesystem::create_directory(program / "Users");
    for (const User& user : Users()) {
        // The byte order mark marks the file as UTF-8, the encoding of the Cyrillic and Greek
        // names in it.
        WriteBytes(program / "Users" / user.entry, "\xEF\xBB\xBF" + user.file);
    }
    const std::optional<cli::Server> server = cli::OpenServer(program.path());
    ASSERT_TRUE(server);
    ASSERT_EQ(server->users.size(), Users().size());
    for (const MatchRow& row : MatchRows()) {
        const FindMatcher matcher = MatcherOf(QueryOf(row.text, row.where, row.banned));
        std::string found;
        // Kept from one user to the next: a value left over from the user before could make a
        // wrong name turn up in `found`, so ReadUser has to clear what it does not fill.
        UserView view;
        std::string spare;
        for (const users::UserEntry& entry : server->users) {
            // A reach too short for the query would show as a row that differs from the run on
            // hand-built views.
            ASSERT_TRUE(cli::ReadUser(*server, entry, matcher.NeededReach(), view, spare)) << entry.name;
            if (matcher.Match(entry, view)) {
                found += (found.empty() ? "" : " ") + entry.name;
            }
        }
        EXPECT_EQ(found, row.found) << Described(row);
    }
}

// The reach follows from the fields looked at. Search covers the TEXT, character names and, beside
// a TEXT, conditions on Email, Username or Password; Account covers Password, Group and Ban when
// no TEXT or character is asked for. A TEXT together with Group needs character names and an
// account value outside Search, so it takes Characters, more than either part alone.
TEST(FindMatcher, ReadsNoMoreThanTheQueryLooksAt) {
    struct Row {
        FindQuery query;
        Reach reach;
    };
    const std::vector<Row> rows = {
        {QueryOf("a", {}), Reach::Search},
        {QueryOf("a", {"Email~x", "Username=y", "Password=z"}), Reach::Search},
        {QueryOf("a", {"Char*.Nome=x"}), Reach::Search},
        {QueryOf("^a", {}, false, true), Reach::Search},
        {QueryOf({}, {"Char2.Nome=x"}), Reach::Search},
        {QueryOf({}, {"Password=x"}), Reach::Account},
        {QueryOf({}, {"Group=2", "Ban=1"}), Reach::Account},
        {QueryOf({}, {}, true), Reach::Account},
        {QueryOf("a", {"Group=2"}), Reach::Characters},
        {QueryOf("a", {}, true), Reach::Characters},
        {QueryOf({}, {"Char*.Level>1"}), Reach::Characters},
        {QueryOf({}, {"Email=x", "Char3.Armor4=1"}), Reach::Characters},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(MatcherOf(rows[i].query).NeededReach(), rows[i].reach) << "row " << i;
    }
}

struct HitRow {
    std::string text;
    bool regex;
    std::size_t user;  // in Users()
    std::vector<std::pair<std::string, std::string>> hits;
};

TEST(FindMatcher, TellsWhereTheTextWasFound) {
    const std::vector<HitRow> rows = {
        {"ANA",
         false,
         0,
         {{"entry", "ana.ini"}, {"Username", "ana"}, {"Email", "Ana@Example.com"}, {"Char1.Nome", "Anakin"}}},
        {"вас", false, 0, {{"Char3.Nome", "Вася"}}},
        {"ΣΟΦΊΑ", false, 1, {{"Char1.Nome", "Σοφία"}}},
        {"Sky", false, 2, {{"Char2.Nome", "Skywalker"}}},
        {"^В\\w+Я$", true, 0, {{"Char3.Nome", "Вася"}}},  // caseless, and \w knows Cyrillic
        {"example\\.COM$", true, 0, {{"Email", "Ana@Example.com"}}},
        {"^ana\\b", true, 0, {{"entry", "ana.ini"}, {"Username", "ana"}, {"Email", "Ana@Example.com"}}},  // not Anakin
        {"^σοφία$", true, 1, {{"Char1.Nome", "Σοφία"}}},
        {"^c.*\\.ini$", true, 2, {{"entry", "carla.ini"}}},
    };
    for (const HitRow& row : rows) {
        const FindMatcher matcher = MatcherOf(QueryOf(row.text, {}, false, row.regex));
        const User& user = Users()[row.user];
        // The view is a temporary, gone before the hits are read, so a hit must not point into it.
        const std::optional<std::vector<FindHit>> hits = matcher.Match({user.entry, {}}, ViewOf(user.values));
        ASSERT_TRUE(hits) << row.text;
        std::vector<std::pair<std::string, std::string>> got;
        for (const FindHit& hit : *hits) {
            got.emplace_back(hit.field, hit.value);
        }
        EXPECT_EQ(got, row.hits) << row.text;
    }
}

// A match and its hits are separate answers: with no TEXT there is no place to report, so ana
// matches with an empty list, not with no list.
TEST(FindMatcher, ConditionsAloneMatchWithNoHits) {
    const FindMatcher matcher = MatcherOf(QueryOf({}, {"Group=2"}));
    const User& ana = Users()[0];
    const std::optional<std::vector<FindHit>> hits = matcher.Match({ana.entry, {}}, ViewOf(ana.values));
    ASSERT_TRUE(hits);
    EXPECT_TRUE(hits->empty());
}

// The missing TEXT of --regex is reported even though a condition is given. Offsets count from 0:
// in "[z-a]" the 3 points at the "a" that ends the range, and in "(abc" the 4 is the end of the
// pattern.
TEST(FindMatcher, RefusesQueriesThatFindNothingSensible) {
    struct Row {
        FindQuery query;
        std::string why;
    };
    const std::vector<Row> rows = {
        {QueryOf({}, {}), "find needs a TEXT, a --where condition or --banned"},
        {QueryOf({}, {"Group=2"}, false, true), "--regex needs a TEXT: the regular expression to look for"},
        {QueryOf("", {}), "the TEXT to find is empty"},
        {QueryOf("", {}, false, true), "the TEXT to find is empty"},
        {QueryOf("(abc", {}, false, true),
         "\"(abc\" is no regular expression: missing closing parenthesis (at offset 4)"},
        {QueryOf("[z-a]", {}, false, true),
         "\"[z-a]\" is no regular expression: range out of order in character class (at offset 3)"},
        {QueryOf("a\xFF", {}, false, true),
         "\"a\\377\" is no regular expression: UTF-8 error: illegal byte (0xfe or 0xff) (at offset 1)"},
    };
    for (const Row& row : rows) {
        std::string why;
        EXPECT_FALSE(FindMatcher::Make(row.query, &why)) << row.why;
        EXPECT_EQ(why, row.why);
    }
}

}  // namespace
