/*
 * Turns `find` conditions and a text into a matcher, then tests users with it one at a time.
 * ParseCondition splits an expression into field, operator and value; FindMatcher::Make checks the
 * whole query and readies each condition as a Test and the text as a folded needle or a compiled
 * pattern. NeededReach then says how much of a user to read, and Match takes the view from that
 * read, trying the conditions before the text. Values are found by index, so a view must list them
 * in the order of AccountFields and SlotFields.
 */
#include "find_query.h"

// pcre2.h needs the width defined before it is included; 8 lets the plain names such as
// pcre2_compile work on the bytes of UTF-8 text.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <new>
#include <string>

#include "account.h"
#include "quoting.h"
#include "server.h"
#include "text_fold.h"

namespace cli {
namespace {

constexpr std::string_view kAnySlotPrefix = "Char*.";
// Each character an operator can begin with. The first one found ends the field name, so VALUE may
// hold more of them: "Email=a=b" compares with "a=b".
constexpr std::string_view kOperatorMarks = "=!<>~";
constexpr std::string_view kEntryHit = "entry";

// What a search read holds (see ReadUser): the first three account values
// and the first value, the name, of each slot.
constexpr std::size_t kSearchAccountValues = 3;
// Both counts are bounds on a value's index: NeededReach asks for more than a search read when an
// index is at or past them.
constexpr std::size_t kSearchSlotValues = 1;

struct Operator {
    std::string_view spelling;
    Comparison comparison;
};

// The two-character spellings first, so that "<=" is not taken for "<".
constexpr std::array kOperators = {
    Operator{"!=", Comparison::NotEqual}, Operator{"<=", Comparison::LessOrEqual},
    Operator{">=", Comparison::GreaterOrEqual}, Operator{"=", Comparison::Equal},
    Operator{"<", Comparison::Less}, Operator{">", Comparison::Greater},
    Operator{"~", Comparison::Contains},
};

// The find is dereferenced unchecked, so each Comparison needs its row in kOperators.
std::string_view SpellingOf(Comparison comparison) {
    return std::find_if(kOperators.begin(), kOperators.end(),
                        [&](const Operator& op) { return op.comparison == comparison; })
        ->spelling;
}

bool IsOrdering(Comparison comparison) {
    return comparison == Comparison::Less || comparison == Comparison::LessOrEqual ||
           comparison == Comparison::Greater || comparison == Comparison::GreaterOrEqual;
}

// Gives a view into `text`. Text of nothing but spaces and tabs returns early, which keeps npos
// out of the length worked out below.
std::string_view Trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}


// A whole number as its sign and its digits without leading zeros; zero has
// no digits and is not negative, whatever its sign.
struct WholeNumber {
    bool negative = false;
    // Points into the text that was split, which must outlive it.
    std::string_view digits;
};

// `text` must have passed IsWholeNumber, since front() needs a character. "-007" gives negative
// and "7"; "-0" gives no digits and not negative, so it equals "0".
WholeNumber Split(std::string_view text) {
    const bool negative = text.front() == '-';
    if (text.front() == '+' || text.front() == '-') {
        text.remove_prefix(1);
    }
    // For zeros alone the search gives npos; min brings it down to the length, so all of "000" is
    // removed.
    text.remove_prefix(std::min(text.find_first_not_of('0'), text.size()));
    return {negative && !text.empty(), text};
}

// Below zero, zero or above as `a` is less than, equal to or greater than
// `b`; both whole numbers, of any length.
int CompareWhole(std::string_view a, std::string_view b) {
    const WholeNumber x = Split(a);
    const WholeNumber y = Split(b);
    if (x.negative != y.negative) {
        return x.negative ? -1 : 1;
    }
    int magnitude = 0;
    // Without leading zeros, more digits mean a larger magnitude, and equal lengths compare digit
    // by digit as text. Nothing is converted to an integer, so no length overflows.
    if (x.digits.size() != y.digits.size()) {
        magnitude = x.digits.size() < y.digits.size() ? -1 : 1;
    } else {
        magnitude = x.digits.compare(y.digits);
    }
    // Below zero the larger magnitude is the smaller number: for -12 and -7 the lengths 2 and 1
    // give 1, turned to -1.
    return x.negative ? -magnitude : magnitude;
}

bool Ordered(Comparison comparison, int order) {
    switch (comparison) {
        case Comparison::Less: return order < 0;
        case Comparison::LessOrEqual: return order <= 0;
        case Comparison::Greater: return order > 0;
        case Comparison::GreaterOrEqual: return order >= 0;
        default: return false;  // no ordering
    }
}

// Why a condition can hold for no value; empty when it can.
std::string ConditionProblem(const Condition& condition) {
    if (IsOrdering(condition.comparison) && !IsWholeNumber(condition.value)) {
        return Quoted(condition.expression) + ": " + std::string(SpellingOf(condition.comparison)) +
               " takes a whole number";
    }
    // Only ~ refuses an empty VALUE; = and != accept it, to ask for an empty or a filled value.
    if (condition.comparison == Comparison::Contains && condition.value.empty()) {
        return Quoted(condition.expression) + ": ~ takes some text to look for";
    }
    return {};
}

// The field a condition names, "Char*.KEY" standing for Char1's.
std::optional<Field> ConditionField(std::string_view name, bool& anySlot, std::string* why) {
    // The name must be longer than the prefix: a bare "Char*." goes to ParseField as it stands.
    anySlot = name.size() > kAnySlotPrefix.size() && SameAsciiCase(name.substr(0, kAnySlotPrefix.size()), kAnySlotPrefix);
    if (!anySlot) {
        return ParseField(name, why);
    }
    // "Char*.Level" is parsed as "Char1.Level". A key has one index in all slots, so Char1's place
    // serves for each of them in HoldsFor.
    const std::string first = "Char1." + std::string(name.substr(kAnySlotPrefix.size()));
    std::optional<Field> field = ParseField(first, why);
    // The message names what was written, not the slot put in its place.
    if (const std::string quoted = Quoted(first); !field && why->starts_with(quoted)) {
        *why = Quoted(name) + why->substr(quoted.size());
    }
    return field;
}

// Section and read key together identify a field. One that is not in the list gives the list's
// size.
std::size_t IndexOf(const std::vector<Field>& fields, const Field& field) {
    const auto found = std::find_if(fields.begin(), fields.end(),
                                    [&](const Field& f) { return f.section == field.section && f.readKey == field.readKey; });
    return static_cast<std::size_t>(found - fields.begin());
}

// Where a field's value is in a UserView: slot 0 for the account.
struct Place {
    std::size_t slot = 0;
    std::size_t key = 0;
};

// The field's section tells whose it is: a slot's number when it matches, otherwise 0 for the
// account. Slot numbers must therefore never be 0.
Place PlaceOf(const Field& field) {
    for (const users::CharacterSlot slot : users::kCharacterSlots) {
        if (field.section == slot.Section()) {
            return {static_cast<std::size_t>(slot.Number()), IndexOf(SlotFields(slot), field)};
        }
    }
    return {0, IndexOf(AccountFields(), field)};
}

// A view from a smaller read may stop short of `key`; the value then counts as empty.
std::string_view ValueAt(const std::vector<ShownValue>& values, std::size_t key) {
    return key < values.size() ? std::string_view(values[key].value) : std::string_view();
}

// `slot` counts from 1. A 0 would wrap round to the largest size_t and fail the bound as well.
std::string_view SlotValueAt(const UserView& view, std::size_t slot, std::size_t key) {
    return slot - 1 < view.slots.size() ? ValueAt(view.slots[slot - 1], key) : std::string_view();
}

// The ban flag's index among the account fields, looked up on the first call and kept.
std::size_t BanKey() {
    static const std::size_t key = static_cast<std::size_t>(
        std::find_if(AccountFields().begin(), AccountFields().end(), [](const Field& f) { return f.flag; }) -
        AccountFields().begin());
    return key;
}

}  // namespace

// Splits at the first operator mark, resolves the field, then checks the value; a step that fails
// sets `why` and ends the parse. "Char*.Level >= 50" gives the field Char1.Level with anySlot set,
// GreaterOrEqual and "50".
std::optional<Condition> ParseCondition(std::string_view expression, std::string* why) {
    const std::size_t at = expression.find_first_of(kOperatorMarks);
    const std::string_view name = Trimmed(expression.substr(0, at));
    const Operator* op = nullptr;
    if (at != std::string_view::npos) {
        // A mark that begins no spelling, such as a lone "!", finds no row and leaves `op` null.
        const auto found = std::find_if(kOperators.begin(), kOperators.end(),
                                        [&](const Operator& o) { return expression.substr(at).starts_with(o.spelling); });
        op = found == kOperators.end() ? nullptr : &*found;
    }
    if (op == nullptr || name.empty()) {
        *why = Quoted(expression) + " is no condition: write FIELD OP VALUE, OP one of = != < <= > >= ~";
        return std::nullopt;
    }
    Condition condition;
    condition.expression = expression;
    condition.comparison = op->comparison;
    condition.value = Trimmed(expression.substr(at + op->spelling.size()));
    std::optional<Field> field = ConditionField(name, condition.anySlot, why);
    if (!field) {
        return std::nullopt;
    }
    condition.field = std::move(*field);
    if (std::string problem = ConditionProblem(condition); !problem.empty()) {
        *why = std::move(problem);
        return std::nullopt;
    }
    return condition;
}

// A condition made ready: where its value is, and VALUE folded once.
struct FindMatcher::Test {
    Comparison comparison;
    bool anySlot;
    // With anySlot the slot here is Char1's and only the key is used.
    Place place;
    std::string value;
    bool numeric;  // VALUE is a whole number
    FoldedNeedle folded;

    // The members are filled in the order they are declared, so a change to one order must be made
    // to the other.
    static Test Of(const Condition& condition) {
        return {condition.comparison, condition.anySlot, PlaceOf(condition.field), condition.value,
                IsWholeNumber(condition.value), FoldedNeedle(condition.value)};
    }

    [[nodiscard]] bool HoldsFor(const UserView& view) const {
        if (place.slot == 0) {
            return HoldsForValue(ValueAt(view.account, place.key));
        }
        if (!anySlot) {
            return HoldsForValue(SlotValueAt(view, place.slot, place.key));
        }
        // One slot is enough for != too: "Char*.Nome!=abc" holds as soon as one slot has another
        // name, or none.
        for (const users::CharacterSlot slot : users::kCharacterSlots) {
            if (HoldsForValue(SlotValueAt(view, static_cast<std::size_t>(slot.Number()), place.key))) {
                return true;
            }
        }
        return false;
    }

    [[nodiscard]] bool HoldsForValue(std::string_view text) const {
        switch (comparison) {
            case Comparison::Equal: return Same(text);
            case Comparison::NotEqual: return !Same(text);
            case Comparison::Contains: return folded.FoundIn(text);
            default: break;
        }
        // A value that is no whole number fails every ordering. CompareWhole needs `value` to be
        // one as well; ConditionProblem has made sure of that before a Test is built.
        return IsWholeNumber(text) && Ordered(comparison, CompareWhole(text, value));
    }

    // Numbers are compared only when both sides are whole: "007" equals "7", while "7a" against
    // "7" is compared as folded text.
    [[nodiscard]] bool Same(std::string_view text) const {
        if (numeric && IsWholeNumber(text)) {
            return CompareWhole(text, value) == 0;
        }
        return folded.Equals(text);
    }
};

// A regular expression compiled once, matched with Unicode letter case
// ignored and \w, \d, \b knowing every script.
class FindMatcher::Pattern {
public:
    [[nodiscard]] static std::unique_ptr<Pattern> Compile(std::string_view text, std::string* why) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        // PCRE2_UTF also has the expression itself checked, so malformed UTF-8 is a compile error
        // like any other. The offset counts bytes.
        pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                         PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &error, &offset, nullptr);
        if (code == nullptr) {
            std::array<PCRE2_UCHAR, 256> message{};
            pcre2_get_error_message(error, message.data(), message.size());
            *why = Quoted(text) + " is no regular expression: " + reinterpret_cast<const char*>(message.data()) +
                   " (at offset " + std::to_string(offset) + ")";
            return nullptr;
        }
        // The constructor is private, which std::make_unique could not call. From here on the
        // Pattern owns `code`.
        auto pattern = std::unique_ptr<Pattern>(new Pattern(code));
        // Much faster over a large server; where JIT is not to be had, the
        // interpreter gives the same answers.
        (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
        return pattern;
    }

    // A value that is no UTF-8 holds no match.
    [[nodiscard]] bool FoundIn(std::string_view text) const {
        const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
        int result = pcre2_match(code_.get(), subject, text.size(), 0, 0, data_.get(), nullptr);
        if (result == PCRE2_ERROR_JIT_STACKLIMIT) {
            // The interpreter's limits are far wider than the JIT stack's.
            result = pcre2_match(code_.get(), subject, text.size(), 0, PCRE2_NO_JIT, data_.get(), nullptr);
        }
        // Zero or above is a match. Below zero stands for no match and for every error alike, such
        // as malformed UTF-8 or a match limit reached.
        return result >= 0;
    }

private:
    // PCRE2 objects must go back through the library's own free functions, not through delete.
    struct FreeCode {
        void operator()(pcre2_code* code) const { pcre2_code_free(code); }
    };
    struct FreeData {
        void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
    };

    // code_ is declared before data_ and so is built first: when the match data cannot be made and
    // this throws, code_ still frees the compiled code.
    explicit Pattern(pcre2_code* code) : code_(code), data_(pcre2_match_data_create_from_pattern(code, nullptr)) {
        if (!data_) {
            throw std::bad_alloc();
        }
    }

    std::unique_ptr<pcre2_code, FreeCode> code_;
    std::unique_ptr<pcre2_match_data, FreeData> data_;  // written by every match
};

// Defaulted here and not in the header, where Test and Pattern are only declared: destroying or
// moving the members needs their full definitions.
FindMatcher::FindMatcher() = default;
FindMatcher::FindMatcher(FindMatcher&&) noexcept = default;
FindMatcher& FindMatcher::operator=(FindMatcher&&) noexcept = default;
FindMatcher::~FindMatcher() = default;

// Sets exactly one of needle_ and pattern_ when there is a text, and neither when there is none.
// TextIn and Match rely on this.
std::optional<FindMatcher> FindMatcher::Make(const FindQuery& query, std::string* why) {
    if (!query.text && query.where.empty() && !query.banned) {
        *why = "find needs a TEXT, a --where condition or --banned";
        return std::nullopt;
    }
    // Reached without a text when a condition or --banned let the query past the first check.
    if (query.regex && !query.text) {
        *why = "--regex needs a TEXT: the regular expression to look for";
        return std::nullopt;
    }
    if (query.text && query.text->empty()) {
        *why = "the TEXT to find is empty";
        return std::nullopt;
    }
    FindMatcher matcher;
    if (query.text && query.regex) {
        matcher.pattern_ = Pattern::Compile(*query.text, why);
        if (!matcher.pattern_) {
            return std::nullopt;
        }
    } else if (query.text) {
        matcher.needle_.emplace(*query.text);
    }
    for (const Condition& condition : query.where) {
        // Checked again here because a FindQuery can be filled without ParseCondition, and Test
        // compares numbers without checking VALUE.
        if (std::string problem = ConditionProblem(condition); !problem.empty()) {
            *why = std::move(problem);
            return std::nullopt;
        }
        matcher.tests_.push_back(Test::Of(condition));
    }
    matcher.banned_ = query.banned;
    return matcher;
}

// An account condition alone needs Account, whichever account value it names. A text alone needs
// Search; a condition on Char2.Level, or a text together with --banned, needs Characters.
Reach FindMatcher::NeededReach() const {
    // A text is looked for in the slots' names too, so it needs the slots just as a slot condition
    // does.
    bool slots = needle_ || pattern_;
    bool beyondSearch = banned_;
    for (const Test& test : tests_) {
        const bool slot = test.place.slot != 0;
        slots = slots || slot;
        beyondSearch = beyondSearch || test.place.key >= (slot ? kSearchSlotValues : kSearchAccountValues);
    }
    if (!slots) {
        return Reach::Account;
    }
    return beyondSearch ? Reach::Characters : Reach::Search;
}

// With no conditions all_of is true, so a query of a text alone goes straight on to the text.
bool FindMatcher::ConditionsHold(const UserView& view) const {
    if (banned_ && !users::IsBanned(ValueAt(view.account, BanKey()))) {
        return false;
    }
    return std::all_of(tests_.begin(), tests_.end(), [&](const Test& test) { return test.HoldsFor(view); });
}

// Call only when there is a text: without a pattern, needle_ is dereferenced unchecked.
bool FindMatcher::TextIn(std::string_view value) const {
    return pattern_ ? pattern_->FoundIn(value) : needle_->FoundIn(value);
}

std::optional<std::vector<FindHit>> FindMatcher::Match(const users::UserEntry& entry, const UserView& view) const {
    if (!ConditionsHold(view)) {
        return std::nullopt;
    }
    std::vector<FindHit> hits;
    // The conditions alone decided: the empty list says the user matches, unlike nothing, which
    // says it does not.
    if (!needle_ && !pattern_) {
        return hits;
    }
    if (TextIn(entry.name)) {
        hits.push_back({std::string(kEntryHit), entry.name});
    }
    for (const ShownValue& shown : view.account) {
        // The view may hold more account values than these two, read for a condition; the text is
        // not looked for in them.
        const bool searched = shown.field->readKey == "Username" || shown.field->readKey == "Email";
        if (searched && TextIn(shown.value)) {
            hits.push_back({shown.field->name, shown.value});
        }
    }
    for (const std::vector<ShownValue>& slot : view.slots) {
        // The front value is the slot's name; a slot of which nothing was read has no front and is
        // passed over.
        if (!slot.empty() && TextIn(slot.front().value)) {
            hits.push_back({slot.front().field->name, slot.front().value});
        }
    }
    // The conditions held, but the text was found nowhere.
    if (hits.empty()) {
        return std::nullopt;
    }
    return hits;
}

}  // namespace cli
