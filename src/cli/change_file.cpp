#include "change_file.h"

#include <csv.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>

#include "json_number.h"
#include "output.h"
#include "quoting.h"
#include "server.h"
#include "text_codec.h"

namespace cli {
namespace {

constexpr std::string_view kColumns = "user, field, value";

std::string WithoutMark(const std::string& bytes) {
    return bytes.compare(0, users::kUtf8Mark.size(), users::kUtf8Mark) == 0 ? bytes.substr(users::kUtf8Mark.size()) : bytes;
}

// ---- CSV

using Record = std::vector<std::string>;

struct CsvRecords {
    std::vector<Record> records;
    Record current;
};

void OnField(void* data, std::size_t size, void* records) {
    static_cast<CsvRecords*>(records)->current.emplace_back(static_cast<const char*>(data), size);
}

void OnRecordEnd(int, void* records) {
    auto* all = static_cast<CsvRecords*>(records);
    all->records.push_back(std::move(all->current));
    all->current.clear();
}

// Blanks are part of a field in RFC 4180: nothing is trimmed.
int NoSpace(unsigned char) { return 0; }

// The records of the text, or a failure.
std::vector<Record> CsvRecordsOf(const std::string& text, std::string& failure) {
    csv_parser parser{};
    if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI) != 0) {
        failure = "the CSV reader could not start";
        return {};
    }
    const std::unique_ptr<csv_parser, void (*)(csv_parser*)> owned(&parser, csv_free);
    csv_set_space_func(&parser, NoSpace);
    CsvRecords records;
    const std::size_t parsed = csv_parse(&parser, text.data(), text.size(), OnField, OnRecordEnd, &records);
    if (parsed != text.size() || csv_fini(&parser, OnField, OnRecordEnd, &records) != 0 ||
        csv_error(&parser) != CSV_SUCCESS) {
        failure = "the file is not valid CSV (record " + std::to_string(records.records.size() + 1) + ": " +
                  csv_strerror(csv_error(&parser)) + ")";
        return {};
    }
    return std::move(records.records);
}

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

ChangeFile LongRows(std::vector<Record>& records, std::size_t from) {
    ChangeFile file;
    for (std::size_t i = from; i < records.size(); ++i) {
        Record& record = records[i];
        if (IsBlank(record)) {
            continue;
        }
        ChangeRow row = RowOf(i, record);
        if (record.size() == 3) {
            row.field = std::move(record[1]);
            row.value = std::move(record[2]);
        } else {
            row.problem =
                "a row holds three fields (" + std::string(kColumns) + "), this one " + std::to_string(record.size());
        }
        file.rows.push_back(std::move(row));
    }
    return file;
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

ChangeFile WideRows(std::vector<Record>& records) {
    const Record& header = records.front();
    if (std::string problem = WideHeaderProblem(header); !problem.empty()) {
        return {{}, std::move(problem)};
    }
    ChangeFile file;
    for (std::size_t i = 1; i < records.size(); ++i) {
        Record& record = records[i];
        if (IsBlank(record)) {
            continue;
        }
        if (record.size() != header.size()) {
            ChangeRow row = RowOf(i, record);
            row.problem = "a row holds " + std::to_string(header.size()) + " fields, as the header does, this one " +
                          std::to_string(record.size());
            file.rows.push_back(std::move(row));
            continue;
        }
        for (std::size_t c = 1; c < record.size(); ++c) {
            ChangeRow row = RowOf(i, record);
            row.field = header[c];
            row.value = std::move(record[c]);
            file.rows.push_back(std::move(row));
        }
    }
    return file;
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

class TreeBuilder : public nlohmann::json_sax<Json> {
public:
    explicit TreeBuilder(std::vector<std::string> literals) : literals_(std::move(literals)) {}

    [[nodiscard]] Node& Root() { return root_; }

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
        return node;
    }

    bool Number() {
        if (next_ >= literals_.size()) {
            return false;  // the scan and the parser disagree: refuse rather than guess
        }
        Add(Node::Kind::Number, &literals_[next_++]);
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
        }
        return true;
    }

    std::vector<std::string> literals_;
    std::size_t next_ = 0;
    Node root_;
    std::vector<Node*> open_;  // the containers being filled, outermost first
    std::size_t ignored_ = 0;  // how deep inside a container kept by kind only
    std::string key_;
};

bool StartsNumber(char c) { return c == '-' || (c >= '0' && c <= '9'); }

bool InNumber(char c) { return StartsNumber(c) || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// The text with every number as 0, and the numbers' literals in order.
// nlohmann-json keeps no integer's text and refuses a number beyond a
// double's range, so it never sees one; the n-th number it reports is the
// n-th literal. In valid JSON a number is always followed by a character
// that cannot continue it, so the longest run is the literal.
bool TakeNumbers(const std::string& text, std::string& rest, std::vector<std::string>& literals) {
    rest.reserve(text.size());
    bool inText = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inText) {
            rest += c;
            if (c == '\\' && i + 1 < text.size()) {
                rest += text[++i];
            } else if (c == '"') {
                inText = false;
            }
        } else if (c == '"') {
            rest += c;
            inText = true;
        } else if (StartsNumber(c)) {
            std::size_t end = i;
            while (end < text.size() && InNumber(text[end])) {
                ++end;
            }
            literals.push_back(text.substr(i, end - i));
            if (!IsJsonNumber(literals.back())) {
                return false;
            }
            rest += '0';
            i = end - 1;
        } else {
            rest += c;
        }
    }
    return true;
}

std::optional<Node> JsonTree(const std::string& text) {
    std::string rest;
    std::vector<std::string> literals;
    if (!TakeNumbers(text, rest, literals)) {
        return std::nullopt;
    }
    TreeBuilder builder(std::move(literals));
    if (!Json::sax_parse(rest, &builder)) {
        return std::nullopt;
    }
    return std::move(builder.Root());
}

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
class ExportedRows {
public:
    ExportedRows(std::size_t number, std::vector<ChangeRow>& rows) : number_(number), rows_(rows) {}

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
        std::string why;
        if (name.empty() || !ParseField(name, &why)) {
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

    std::size_t number_;
    std::vector<ChangeRow>& rows_;
    std::string user_;
};

}  // namespace

ChangeFile ChangesFromCsv(const std::string& bytes) {
    ChangeFile file;
    std::vector<Record> records = CsvRecordsOf(WithoutMark(bytes), file.failure);
    if (!file.failure.empty() || records.empty()) {
        return file;
    }
    if (IsLongHeader(records.front())) {
        return LongRows(records, 1);
    }
    return IsWideHeader(records.front()) ? WideRows(records) : LongRows(records, 0);
}

ChangeFile ChangesFromJson(const std::string& bytes) {
    const std::optional<Node> json = JsonTree(WithoutMark(bytes));
    if (!json || json->kind != Node::Kind::Array) {
        return {{}, "the file is not a JSON array of changes or of exported users"};
    }
    ChangeFile file;
    for (std::size_t i = 0; i < json->children.size(); ++i) {
        const Node& item = json->children[i];
        if (IsExported(item)) {
            ExportedRows(i + 1, file.rows).Of(item);
        } else {
            file.rows.push_back(ChangeOf(item, i + 1));
        }
    }
    return file;
}

ChangeFile ChangesFrom(const std::string& bytes, ChangeFormat format) {
    return format == ChangeFormat::Json ? ChangesFromJson(bytes) : ChangesFromCsv(bytes);
}

ChangeFormat FormatOfName(const std::filesystem::path& file) {
    return AsciiLower(file.extension().string()) == ".json" ? ChangeFormat::Json : ChangeFormat::Csv;
}

ChangeFile ReadChangeFile(const std::filesystem::path& file, std::optional<ChangeFormat> format) {
    std::ifstream in(file, std::ios::binary);
    std::error_code error;
    if (!in || std::filesystem::is_directory(file, error)) {
        return {{}, "the file " + file.string() + " could not be read"};
    }
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        return {{}, "the file " + file.string() + " could not be read"};
    }
    return ChangesFrom(bytes, format.value_or(FormatOfName(file)));
}

}  // namespace cli
