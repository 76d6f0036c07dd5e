// What `find` looks for: a TEXT (plain, or a regular expression) in the
// searched values, and conditions on any value, all of which must hold.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fields.h"
#include "startup.h"
#include "text_fold.h"
#include "user_view.h"

namespace cli {

enum class Comparison { Equal, NotEqual, Less, LessOrEqual, Greater, GreaterOrEqual, Contains };

// One `--where FIELD OP VALUE`.
//
// = and != compare text with case folded, or numbers when both sides are
// whole numbers (a sign, then digits: "007" = "7"); < <= > >= take a whole
// number and never hold for a value that is none, an empty one included;
// ~ holds when the value contains VALUE, case folded.
struct Condition {
    std::string expression;  // as written, for messages
    Field field;             // for any slot, the field of Char1
    bool anySlot = false;    // "Char*.KEY": holds when it holds for one slot at least
    Comparison comparison = Comparison::Equal;
    std::string value;  // spaces around it dropped
};

// The condition `expression` writes, or nothing (`why` says what is wrong).
[[nodiscard]] std::optional<Condition> ParseCondition(std::string_view expression, std::string* why);

struct FindQuery {
    std::optional<std::string> text;  // may be left out when there is a condition
    bool regex = false;               // the text is a regular expression (Perl-like, Unicode case ignored)
    std::vector<Condition> where;
    bool banned = false;  // only accounts the ban flag marks as banned, as the windows tell them
};

// A searched value that the text matched: "entry" for the entry name, else
// the field's name, with the value.
struct FindHit {
    std::string field;
    std::string value;
};

// A query made ready to test users one after another. Tests reuse buffers
// the matcher keeps, so one matcher serves one thread at a time.
class FindMatcher {
public:
    // Nothing for a query that finds nothing sensible (no text and no
    // condition, an empty text) or whose regular expression does not
    // compile; `why` says why.
    [[nodiscard]] static std::optional<FindMatcher> Make(const FindQuery& query, std::string* why);

    FindMatcher(FindMatcher&&) noexcept;
    FindMatcher& operator=(FindMatcher&&) noexcept;
    ~FindMatcher();

    // The least read that gives every value the query looks at.
    [[nodiscard]] Reach NeededReach() const;

    // Nothing when the user does not match. Else where the text matched, in
    // the order of entry name, Username, Email, Char1.Nome to Char3.Nome;
    // no hits when there is no text. A value the view does not hold counts
    // as empty: read users with NeededReach().
    [[nodiscard]] std::optional<std::vector<FindHit>> Match(const users::UserEntry& entry,
                                                            const UserView& view) const;

private:
    struct Test;
    class Pattern;

    FindMatcher();

    [[nodiscard]] bool ConditionsHold(const UserView& view) const;
    [[nodiscard]] bool TextIn(std::string_view value) const;

    std::vector<Test> tests_;
    bool banned_ = false;
    std::optional<FoldedNeedle> needle_;  // a plain text
    std::unique_ptr<Pattern> pattern_;    // a regular expression
};

}  // namespace cli
