#include "change_file.h"

#include <csv.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <istream>
#include <fstream>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "json_number.h"
#include "output.h"
#include "paths.h"
#include "platform.h"
#include "quoting.h"
#include "server.h"
#include "text_codec.h"
#include "text_fold.h"

namespace cli {
namespace {

constexpr std::string_view kColumns = "user, field, value";

// ---- CSV

using Record = std::vector<std::string>;

// A piece of the file read at a time.
constexpr std::size_t kPiece = std::size_t{1} << 20;

bool IsLongHeader(const Record& record) {
    return record.size() == 3 && SameAsciiCase(record[0], "user") && SameAsciiCase(record[1], "field") &&
           SameAsciiCase(record[2], "value");
}

bool IsWideHeader(const Record& record) { return !record.empty() && SameAsciiCase(record[0], "user"); }

// A line holding only "" is as good as a blank one, which the reader skips.
bool IsBlank(const Record& record) { return record.size() == 1 && record[0].empty(); }

ChangeRow RowOf(std::size_t index, const Record& record) {
    ChangeRow row;
    row.number = index + 1;
    if (!record.empty()) {
        row.user = record[0];  // to name the user of a malformed row too
    }
    return row;
}

// Why the header of one user a row names no set of fields; empty when it does.
std::string WideHeaderProblem(const Record& header) {
    if (header.size() < 2) {
        return "the header row names no field after \"user\"";
    }
    std::vector<int> orders;
    for (std::size_t c = 1; c < header.size(); ++c) {
        const std::string column = "column " + std::to_string(c + 1) + " of the header";
        std::string why;
        const std::optional<Field> field = ParseField(header[c], &why);
        if (!field) {
            return column + ": " + why;
        }
        const auto seen = std::find(orders.begin(), orders.end(), field->order);
        if (seen != orders.end()) {
            const std::size_t before = static_cast<std::size_t>(seen - orders.begin()) + 1;
            return column + ", " + Quoted(header[c]) + ", names the field of column " + std::to_string(before + 1) +
                   ", " + Quoted(header[before]) + ", again";
        }
        orders.push_back(field->order);
    }
    return {};
}

// The rows of CSV records as they come, one record at a time. The first
// record says what the others are: rows of user, field, value (after the
// header "user,field,value" or none), or one user a row under a header.
class CsvRows {
public:
    CsvRows(const RowSink& take, const WantedUser& wanted) : take_(take), wanted_(wanted) {}

    static void OnField(void* data, std::size_t size, void* rows) {
        static_cast<CsvRows*>(rows)->current_.emplace_back(static_cast<const char*>(data), size);
    }
    static void OnRecordEnd(int, void* rows) {
        auto* self = static_cast<CsvRows*>(rows);
        self->Take(self->current_);
        self->current_.clear();
        ++self->records_;
    }

    [[nodiscard]] std::size_t Records() const { return records_; }
    [[nodiscard]] const std::string& Failure() const { return failure_; }

private:
    enum class Kind { Long, Wide };

    void Take(Record& record) {
        if (!failure_.empty()) {
            return;
        }
        if (records_ == 0) {
            if (IsLongHeader(record)) {
                return;
            }
            if (IsWideHeader(record)) {
                kind_ = Kind::Wide;
                failure_ = WideHeaderProblem(record);
                header_ = std::move(record);
                return;
            }
        }
        if (IsBlank(record) || (wanted_ && !record.empty() && !wanted_(record[0]))) {
            return;
        }
        if (kind_ == Kind::Wide) {
            Wide(record);
        } else {
            Long(record);
        }
    }

    void Long(Record& record) {
        ChangeRow row = RowOf(records_, record);
        if (record.size() == 3) {
            row.field = std::move(record[1]);
            row.value = std::move(record[2]);
        } else {
            row.problem =
                "a row holds three fields (" + std::string(kColumns) + "), this one " + std::to_string(record.size());
        }
        take_(row);
    }

    void Wide(Record& record) {
        if (record.size() != header_.size()) {
            ChangeRow row = RowOf(records_, record);
            row.problem = "a row holds " + std::to_string(header_.size()) + " fields, as the header does, this one " +
                          std::to_string(record.size());
            take_(row);
            return;
        }
        for (std::size_t c = 1; c < record.size(); ++c) {
            ChangeRow row = RowOf(records_, record);
            row.field = header_[c];
            row.value = std::move(record[c]);
            take_(row);
        }
    }

    const RowSink& take_;
    const WantedUser& wanted_;
    Kind kind_ = Kind::Long;
    Record header_;
    Record current_;
    std::size_t records_ = 0;
    std::string failure_;
};

// Blanks are part of a field in RFC 4180: nothing is trimmed.
int NoSpace(unsigned char) { return 0; }

// The UTF-8 mark is left out of the first piece.
std::size_t MarkIn(const char* piece, std::size_t size, bool first) {
    return first && std::string_view(piece, size).starts_with(users::kUtf8Mark) ? users::kUtf8Mark.size() : 0;
}

std::string ReadCsv(const ChangeSource::Reader& read, const RowSink& take, const WantedUser& wanted) {
    csv_parser parser{};
    if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI) != 0) {
        return "the CSV reader could not start";
    }
    const std::unique_ptr<csv_parser, void (*)(csv_parser*)> owned(&parser, csv_free);
    csv_set_space_func(&parser, NoSpace);
    // The field buffer grows by this much at a time: by its default of 128
    // bytes a field of megabytes costs tens of thousands of reallocations.
    csv_set_blk_size(&parser, 64 * 1024);
    CsvRows rows(take, wanted);
    std::vector<char> piece(kPiece);
    std::string why;
    bool ok = true;
    for (bool first = true;; first = false) {
        const std::optional<std::size_t> got = read(piece.data(), piece.size(), why);
        if (!got) {
            return why;
        }
        if (*got == 0) {
            break;
        }
        const std::size_t skip = MarkIn(piece.data(), *got, first);
        const std::size_t size = *got - skip;
        if (csv_parse(&parser, piece.data() + skip, size, CsvRows::OnField, CsvRows::OnRecordEnd, &rows) != size) {
            ok = false;
            break;
        }
    }
    if (!ok || csv_fini(&parser, CsvRows::OnField, CsvRows::OnRecordEnd, &rows) != 0 ||
        csv_error(&parser) != CSV_SUCCESS) {
        return "the file is not valid CSV (record " + std::to_string(rows.Records() + 1) + ": " +
               csv_strerror(csv_error(&parser)) + ")";
    }
    return rows.Failure();
}

// ---- JSON

// A JSON value as this reader needs it: numbers keep their literal text.
struct Node {
    enum class Kind { Null, Bool, Number, Text, Array, Object };
    Kind kind = Kind::Null;
    std::string text;               // a Text's value, a Number's literal
    std::vector<std::string> keys;  // an Object's, one for each child
    std::vector<Node> children;

    // The last member of that key, as JSON readers commonly take it.
    [[nodiscard]] const Node* Find(std::string_view key) const {
        for (std::size_t i = keys.size(); i-- > 0;) {
            if (keys[i] == key) {
                return &children[i];
            }
        }
        return nullptr;
    }
};

// Deep enough for a slot's values in an exported user; what lies deeper is
// only ever refused, so only its kind is kept, and nesting costs no stack.
constexpr std::size_t kKeptDepth = 5;

// Builds each item of the outer array in turn and hands it over once it is
// whole, so that only one item is held at a time.
class TreeBuilder : public nlohmann::json_sax<Json> {
public:
    using ItemSink = std::function<void(const Node& item, std::size_t number)>;
    TreeBuilder(std::deque<std::string>& literals, ItemSink item) : literals_(literals), item_(std::move(item)) {}

    [[nodiscard]] bool WasArray() const { return root_.kind == Node::Kind::Array; }

    bool null() override { return Add(Node::Kind::Null); }
    bool boolean(bool) override { return Add(Node::Kind::Bool); }
    bool number_integer(number_integer_t) override { return Number(); }
    bool number_unsigned(number_unsigned_t) override { return Number(); }
    bool number_float(number_float_t, const string_t&) override { return Number(); }
    bool string(string_t& value) override { return Add(Node::Kind::Text, &value); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return Open(Node::Kind::Object); }
    bool key(string_t& key) override {
        if (ignored_ == 0) {
            key_ = std::move(key);
        }
        return true;
    }
    bool end_object() override { return Close(); }
    bool start_array(std::size_t) override { return Open(Node::Kind::Array); }
    bool end_array() override { return Close(); }
    bool parse_error(std::size_t, const std::string&, const Json::exception&) override { return false; }

private:
    Node* Add(Node::Kind kind, std::string* text = nullptr) {
        if (ignored_ > 0) {
            return nullptr;
        }
        Node* node = &root_;
        if (!open_.empty()) {
            Node& parent = *open_.back();
            if (parent.kind == Node::Kind::Object) {
                parent.keys.push_back(std::move(key_));
            }
            node = &parent.children.emplace_back();
        }
        node->kind = kind;
        if (text != nullptr) {
            node->text = std::move(*text);
        }
        if (kind != Node::Kind::Array && kind != Node::Kind::Object && InOuterArray()) {
            HandOver();
        }
        return node;
    }

    [[nodiscard]] bool InOuterArray() const { return open_.size() == 1 && WasArray(); }

    void HandOver() {
        item_(root_.children.back(), ++items_);
        root_.children.clear();
    }

    bool Number() {
        if (literals_.empty()) {
            return false;  // the scan and the parser disagree: refuse rather than guess
        }
        Add(Node::Kind::Number, &literals_.front());
        literals_.pop_front();
        return true;
    }

    bool Open(Node::Kind kind) {
        Node* node = Add(kind);
        if (node != nullptr && open_.size() < kKeptDepth) {
            open_.push_back(node);
        } else {
            ++ignored_;
        }
        return true;
    }

    bool Close() {
        if (ignored_ > 0) {
            --ignored_;
        } else {
            open_.pop_back();
            if (InOuterArray()) {
                HandOver();
            }
        }
        return true;
    }

    std::deque<std::string>& literals_;
    ItemSink item_;
    std::size_t items_ = 0;
    Node root_;
    std::vector<Node*> open_;  // the containers being filled, outermost first
    std::size_t ignored_ = 0;  // how deep inside a container kept by kind only
    std::string key_;
};

bool StartsNumber(char c) { return c == '-' || (c >= '0' && c <= '9'); }

bool InNumber(char c) { return StartsNumber(c) || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// The text with every number as 0, the numbers' literals set aside in
// order, read a piece at a time. nlohmann-json keeps no integer's text and
// refuses a number beyond a double's range, so it never sees one; the n-th
// number it reports is the n-th literal. In valid JSON a number is always
// followed by a character that cannot continue it, so the longest run is
// the literal.
class NumbersAside : public std::streambuf {
public:
    NumbersAside(const ChangeSource::Reader& read, std::deque<std::string>& literals)
        : read_(read), literals_(literals), piece_(kPiece) {}

    // Why the text stopped before its end: a failed read, or a number that
    // is none; empty when it did not.
    [[nodiscard]] const std::string& Stopped() const { return stopped_; }
    [[nodiscard]] bool Broken() const { return broken_; }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) {
            return traits_type::to_int_type(*gptr());
        }
        out_.clear();
        while (!ended_ && out_.empty()) {
            Fill();
        }
        if (out_.empty()) {
            return traits_type::eof();
        }
        setg(out_.data(), out_.data(), out_.data() + out_.size());
        return traits_type::to_int_type(out_.front());
    }

private:
    void Fill() {
        out_.clear();
        const std::optional<std::size_t> got = read_(piece_.data(), piece_.size(), stopped_);
        if (!got) {
            ended_ = true;
            return;
        }
        if (*got == 0) {
            ended_ = true;
            EndNumber();
            return;
        }
        const std::size_t skip = MarkIn(piece_.data(), *got, first_);
        first_ = false;
        for (std::size_t i = skip; i < *got && !ended_; ++i) {
            Take(piece_[i]);
        }
    }

    void Take(char c) {
        if (!number_.empty()) {
            if (InNumber(c)) {
                number_ += c;
                return;
            }
            EndNumber();
        }
        if (inText_) {
            out_ += c;
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                inText_ = false;
            }
        } else if (c == '"') {
            out_ += c;
            inText_ = true;
        } else if (StartsNumber(c)) {
            number_ = c;
        } else {
            out_ += c;
        }
    }

    void EndNumber() {
        if (number_.empty()) {
            return;
        }
        if (!IsJsonNumber(number_)) {
            broken_ = true;
            ended_ = true;
            return;
        }
        literals_.push_back(std::move(number_));
        number_.clear();
        out_ += '0';
    }

    const ChangeSource::Reader& read_;
    std::deque<std::string>& literals_;
    std::vector<char> piece_;
    std::string out_;
    std::string number_;  // a number's literal, not yet ended
    bool inText_ = false;
    bool escaped_ = false;
    bool first_ = true;
    bool ended_ = false;
    bool broken_ = false;
    std::string stopped_;
};

// A value of a text or a number into the row; false for any other.
bool TakeValue(const Node& value, ChangeRow& row) {
    if (value.kind != Node::Kind::Text && value.kind != Node::Kind::Number) {
        return false;
    }
    row.value = value.text;
    row.numberLiteral = value.kind == Node::Kind::Number;
    return true;
}

const Node* TextAt(const Node& item, std::string_view key) {
    const Node* found = item.kind == Node::Kind::Object ? item.Find(key) : nullptr;
    return found != nullptr && found->kind == Node::Kind::Text ? found : nullptr;
}

ChangeRow ChangeOf(const Node& item, std::size_t number) {
    ChangeRow row;
    row.number = number;
    const Node* user = TextAt(item, "user");
    const Node* field = TextAt(item, "field");
    const Node* value = item.kind == Node::Kind::Object ? item.Find("value") : nullptr;
    if (user != nullptr) {
        row.user = user->text;  // to name the user of a malformed change too
    }
    if (user == nullptr || field == nullptr || value == nullptr || !TakeValue(*value, row)) {
        row.problem = "a change is an object with the texts \"user\" and \"field\" and a text or number \"value\"";
    } else {
        row.field = field->text;
    }
    return row;
}

bool IsExported(const Node& item) {
    return item.kind == Node::Kind::Object && (item.Find("account") != nullptr || item.Find("slots") != nullptr);
}

// The rows of one exported user, each numbered as the item.
// Whether each field name met names a field, asked once a name.
using KnownNames = std::unordered_map<std::string, bool>;

class ExportedRows {
public:
    ExportedRows(std::size_t number, std::vector<ChangeRow>& rows, KnownNames& known)
        : number_(number), rows_(rows), known_(known) {}

    void Of(const Node& item) {
        const Node* user = TextAt(item, "user");
        if (user == nullptr) {
            Problem(
                "an exported user is an object with the text \"user\" and an object \"account\" or an array \"slots\"");
            return;
        }
        user_ = user->text;
        for (std::size_t i = 0; i < item.keys.size(); ++i) {
            const std::string& key = item.keys[i];
            if (key == "account") {
                Account(item.children[i]);
            } else if (key == "slots") {
                Slots(item.children[i]);
            } else if (key != "user" && key != "banned") {  // "banned" only repeats the account's Ban
                Problem(Quoted(key) + " is no key of an exported user");
            }
        }
    }

private:
    void Account(const Node& account) {
        if (account.kind != Node::Kind::Object) {
            Problem("\"account\" is an object of account keys and their values");
            return;
        }
        for (std::size_t i = 0; i < account.keys.size(); ++i) {
            const std::string& key = account.keys[i];
            // A key with a dot would name a character's field.
            Value(key, key.find('.') == std::string::npos ? key : std::string(), account.children[i],
                  "\"account\"");
        }
    }

    void Slots(const Node& slots) {
        if (slots.kind != Node::Kind::Array) {
            Problem("\"slots\" is an array of slots");
            return;
        }
        for (const Node& slot : slots.children) {
            Slot(slot);
        }
    }

    void Slot(const Node& slot) {
        const Node* number = slot.kind == Node::Kind::Object ? slot.Find("slot") : nullptr;
        std::string why;
        const std::optional<std::string> digits = number != nullptr && number->kind == Node::Kind::Number
                                                      ? NumberAsValue(number->text, true, &why)
                                                      : std::nullopt;
        if (!digits || (*digits != "1" && *digits != "2" && *digits != "3")) {
            Problem("a slot is an object with a \"slot\" of 1, 2 or 3 and an object \"values\"");
            return;
        }
        const std::string section = "Char" + *digits;
        for (std::size_t i = 0; i < slot.keys.size(); ++i) {
            const std::string& key = slot.keys[i];
            if (key == "values") {
                SlotValues(section, slot.children[i]);
            } else if (key != "slot" && key != "inUse") {  // "inUse" only repeats whether Nome is empty
                Problem(Quoted(key) + " is no key of slot " + *digits);
            }
        }
    }

    void SlotValues(const std::string& section, const Node& values) {
        const std::string where = "the \"values\" of slot " + section.substr(4);
        if (values.kind != Node::Kind::Object) {
            Problem(where + " are an object of character keys and their values");
            return;
        }
        for (std::size_t i = 0; i < values.keys.size(); ++i) {
            Value(values.keys[i], section + "." + values.keys[i], values.children[i], where);
        }
    }

    // `name` is the field the key stands for, empty when none can.
    void Value(const std::string& key, const std::string& name, const Node& value, const std::string& where) {
        if (name.empty() || !Names(name)) {
            Problem(Quoted(key) + " is no key of " + where);
            return;
        }
        ChangeRow row = Row();
        row.field = name;
        if (!TakeValue(value, row)) {
            Problem("the value of " + Quoted(key) + " in " + where + " is neither a text nor a number");
            return;
        }
        rows_.push_back(std::move(row));
    }

    [[nodiscard]] ChangeRow Row() const {
        ChangeRow row;
        row.number = number_;
        row.user = user_;
        return row;
    }

    void Problem(std::string problem) {
        ChangeRow row = Row();
        row.problem = std::move(problem);
        rows_.push_back(std::move(row));
    }

    bool Names(const std::string& name) {
        const auto found = known_.find(name);
        if (found != known_.end()) {
            return found->second;
        }
        std::string why;
        return known_.emplace(name, ParseField(name, &why).has_value()).first->second;
    }

    std::size_t number_;
    std::vector<ChangeRow>& rows_;
    KnownNames& known_;
    std::string user_;
};

// The bytes of a UTF-8 file as they come, refused at the first that is not
// UTF-8, with its line. A character cut by the end of a piece is held back
// for the next.
class Utf8Checked {
public:
    explicit Utf8Checked(const ChangeSource::Reader& read) : read_(read) {}

    std::optional<std::size_t> operator()(char* into, std::size_t size, std::string& why) {
        for (;;) {
            std::copy(held_.begin(), held_.end(), into);
            const std::optional<std::size_t> got = read_(into + held_.size(), size - held_.size(), why);
            if (!got) {
                return std::nullopt;
            }
            const std::string_view bytes(into, held_.size() + *got);
            const std::size_t whole = *got == 0 ? bytes.size() : WholeCharacters(bytes);
            if (const std::size_t fault = users::FirstInvalidUtf8(bytes.substr(0, whole)); fault != std::string_view::npos) {
                why = "the file is not UTF-8 (line " +
                      std::to_string(lines_ + 1 + std::count(bytes.begin(), bytes.begin() + fault, '\n')) + ")";
                return std::nullopt;
            }
            lines_ += static_cast<std::size_t>(std::count(bytes.begin(), bytes.begin() + whole, '\n'));
            held_.assign(bytes.substr(whole));
            if (whole > 0 || *got == 0) {
                return whole;
            }
            // Only the start of one character so far: read on.
        }
    }

private:
    // Up to the start of a last character that the piece may have cut.
    static std::size_t WholeCharacters(std::string_view bytes) {
        for (std::size_t back = 1; back <= std::min<std::size_t>(3, bytes.size()); ++back) {
            const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
            if (byte >= 0xC0) {  // a lead byte: its character may go on
                const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
                return length > back ? bytes.size() - back : bytes.size();
            }
            if ((byte & 0xC0) != 0x80) {
                break;
            }
        }
        return bytes.size();
    }

    const ChangeSource::Reader& read_;
    std::string held_;
    std::size_t lines_ = 0;
};

// The bytes of a file in the system's ANSI code page, as UTF-8; a file with
// the UTF-8 mark is UTF-8 whatever it is said to be.
class FromAnsi {
public:
    explicit FromAnsi(const ChangeSource::Reader& read)
        : read_(read),
          first_([this](char* into, std::size_t size, std::string& why) -> std::optional<std::size_t> {
              if (at_ < out_.size()) {
                  const std::size_t n = std::min(size, out_.size() - at_);
                  std::copy_n(out_.data() + at_, n, into);
                  at_ += n;
                  return n;
              }
              return read_(into, size, why);
          }),
          piece_(kPiece) {}

    std::optional<std::size_t> operator()(char* into, std::size_t size, std::string& why) {
        if (!started_) {
            started_ = true;
            const std::optional<std::size_t> got = read_(piece_.data(), piece_.size(), why);
            if (!got) {
                return std::nullopt;
            }
            out_.assign(piece_.data(), *got);
            if (out_.starts_with(users::kUtf8Mark)) {
                checked_.emplace(first_);  // the first piece, then the rest
            } else {
                held_ = std::move(out_);
                out_.clear();
                ended_ = *got == 0;
                Decode();
            }
        }
        if (checked_) {
            return (*checked_)(into, size, why);
        }
        while (at_ == out_.size() && !ended_) {
            const std::optional<std::size_t> got = read_(piece_.data(), piece_.size(), why);
            if (!got) {
                return std::nullopt;
            }
            held_.append(piece_.data(), *got);
            ended_ = *got == 0;
            Decode();
        }
        const std::size_t n = std::min(size, out_.size() - at_);
        std::copy_n(out_.data() + at_, n, into);
        at_ += n;
        return n;
    }

private:
    // A character of a double-byte code page cut by the piece waits.
    void Decode() {
        const std::size_t whole = ended_ ? held_.size() : users::platform::SystemTextPrefix(held_, held_.size());
        out_ = users::platform::DecodeSystemText(std::string_view(held_).substr(0, whole));
        at_ = 0;
        held_.erase(0, whole);
    }

    const ChangeSource::Reader& read_;
    ChangeSource::Reader first_;
    std::optional<Utf8Checked> checked_;
    std::vector<char> piece_;
    std::string held_;  // read, not yet decoded
    std::string out_;   // decoded (or, with the mark, the first piece), from at_ on not yet handed over
    std::size_t at_ = 0;
    bool started_ = false;
    bool ended_ = false;
};

constexpr std::string_view kNotJson = "the file is not a JSON array of changes or of exported users";

// Rows in a row that are no changes (of the wrong shape, or naming no
// field) after which the file is taken for what it is: another file, such
// as one a link put in its place, whose lines are not to be echoed.
constexpr std::size_t kNotChangeRows = 3;

// Hands the rows on until kNotChangeRows rows of the file in a row are no
// changes; from there on, none, and the file's failure says why. A row of
// the file may make several (a user of the export): it is a change when
// any of them is.
class ChangeRowsOnly {
public:
    explicit ChangeRowsOnly(const RowSink& take) : take_(take) {}

    void operator()(ChangeRow& row) {
        if (!failure_.empty()) {
            return;
        }
        if (IsChange(row)) {
            streak_ = 0;
            changeRow_ = row.number;
        } else if (row.number != changeRow_ && row.number != counted_) {
            counted_ = row.number;
            first_ = streak_ == 0 ? row.number : first_;
            if (++streak_ == kNotChangeRows) {
                failure_ = "this is not a change file: rows " + std::to_string(first_) + " to " +
                           std::to_string(row.number) + " are no changes of user, field and value";
                return;
            }
        }
        take_(row);
    }

    [[nodiscard]] const std::string& Failure() const { return failure_; }

private:
    bool IsChange(const ChangeRow& row) {
        if (!row.problem.empty()) {
            return false;
        }
        // Rows in a row mostly name one field: that is asked first.
        if (last_ == nullptr || last_->first != row.field) {
            auto known = fields_.find(row.field);
            if (known == fields_.end()) {
                std::string why;
                known = fields_.emplace(row.field, ParseField(row.field, &why).has_value()).first;
            }
            last_ = &*known;
        }
        return last_->second;
    }

    const RowSink& take_;
    std::unordered_map<std::string, bool> fields_;  // whether a name names a field; a node's place never moves
    const std::pair<const std::string, bool>* last_ = nullptr;
    std::size_t streak_ = 0;
    std::size_t first_ = 0;
    std::size_t counted_ = 0;    // the row last counted in the streak
    std::size_t changeRow_ = 0;  // the row last found a change
    std::string failure_;
};

std::string ReadJson(const ChangeSource::Reader& read, const RowSink& take, const WantedUser& wanted) {
    std::deque<std::string> literals;
    NumbersAside text(read, literals);
    std::istream in(&text);
    std::vector<ChangeRow> rows;
    KnownNames known;
    TreeBuilder builder(literals, [&](const Node& item, std::size_t number) {
        if (wanted) {
            const Node* user = TextAt(item, "user");
            if (user != nullptr && !wanted(user->text)) {
                return;
            }
        }
        if (IsExported(item)) {
            rows.clear();
            ExportedRows(number, rows, known).Of(item);
            for (ChangeRow& row : rows) {
                take(row);
            }
        } else {
            ChangeRow row = ChangeOf(item, number);
            take(row);
        }
    });
    const bool parsed = Json::sax_parse(in, &builder);
    if (!text.Stopped().empty()) {
        return text.Stopped();
    }
    return parsed && !text.Broken() && builder.WasArray() ? std::string() : std::string(kNotJson);
}

}  // namespace

ChangeSource ChangeSource::OfFile(const std::filesystem::path& file, std::optional<ChangeFormat> format,
                                  ChangeEncoding encoding) {
    const std::string unreadable = "the file " + QuotedIfNeeded(Utf8Of(file)) + " could not be read";
    return ChangeSource(
        [file, unreadable](std::string& why) -> std::optional<Reader> {
            // The administrator's own file, opened with the administrator's
            // rights, not those of the users folder's owner.
            const users::platform::IdentityScope itself(users::platform::IdentityScope::Itself);
            auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
            std::error_code error;
            if (!*in || std::filesystem::is_directory(file, error)) {
                why = unreadable;
                return std::nullopt;
            }
            return Reader([in, unreadable](char* into, std::size_t size, std::string& failed) -> std::optional<std::size_t> {
                in->read(into, static_cast<std::streamsize>(size));
                if (in->bad()) {
                    failed = unreadable;
                    return std::nullopt;
                }
                return static_cast<std::size_t>(in->gcount());
            });
        },
        format.value_or(FormatOfName(file)), encoding);
}

ChangeSource ChangeSource::OfBytes(std::string bytes, ChangeFormat format, ChangeEncoding encoding) {
    auto held = std::make_shared<const std::string>(std::move(bytes));
    return ChangeSource(
        [held](std::string&) -> std::optional<Reader> {
            return Reader([held, at = std::size_t{0}](char* into, std::size_t size,
                                                      std::string&) mutable -> std::optional<std::size_t> {
                const std::size_t n = std::min(size, held->size() - at);
                std::copy_n(held->data() + at, n, into);
                at += n;
                return n;
            });
        },
        format, encoding);
}

std::string ChangeSource::Read(const RowSink& take, const WantedUser& wanted) const {
    std::string why;
    const std::optional<Reader> raw = open_(why);
    if (!raw) {
        return why;
    }
    Reader text;
    if (encoding_ == ChangeEncoding::Ansi) {
        text = [decode = std::make_shared<FromAnsi>(*raw)](char* into, std::size_t size, std::string& failed) {
            return (*decode)(into, size, failed);
        };
    } else {
        text = [check = std::make_shared<Utf8Checked>(*raw)](char* into, std::size_t size, std::string& failed) {
            return (*check)(into, size, failed);
        };
    }
    ChangeRowsOnly changes(take);
    const RowSink checked = [&](ChangeRow& row) { changes(row); };
    // Once the file is known for another, it is read no further.
    const Reader upToFailure = [&](char* into, std::size_t size, std::string& failed) -> std::optional<std::size_t> {
        return changes.Failure().empty() ? text(into, size, failed) : std::optional<std::size_t>(0);
    };
    const std::string failure = format_ == ChangeFormat::Json ? ReadJson(upToFailure, checked, wanted)
                                                              : ReadCsv(upToFailure, checked, wanted);
    return changes.Failure().empty() ? failure : changes.Failure();
}

ChangeFormat FormatOfName(const std::filesystem::path& file) {
    return AsciiLower(Utf8Of(file.extension())) == ".json" ? ChangeFormat::Json : ChangeFormat::Csv;
}

}  // namespace cli
