#include "change_file.h"

#include <csv.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "output.h"
#include "server.h"
#include "text_codec.h"

namespace cli {
namespace {

constexpr std::string_view kColumns = "user, field, value";

std::string WithoutMark(const std::string& bytes) {
    return bytes.compare(0, users::kUtf8Mark.size(), users::kUtf8Mark) == 0 ? bytes.substr(users::kUtf8Mark.size()) : bytes;
}

struct CsvRecords {
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> current;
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

bool IsHeader(const std::vector<std::string>& record) {
    return record.size() == 3 && SameAsciiCase(record[0], "user") && SameAsciiCase(record[1], "field") &&
           SameAsciiCase(record[2], "value");
}

}  // namespace

ChangeFile ChangesFromCsv(const std::string& bytes) {
    const std::string text = WithoutMark(bytes);
    csv_parser parser{};
    if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI) != 0) {
        return {{}, "the CSV reader could not start"};
    }
    const std::unique_ptr<csv_parser, void (*)(csv_parser*)> owned(&parser, csv_free);
    csv_set_space_func(&parser, NoSpace);
    CsvRecords records;
    const std::size_t parsed = csv_parse(&parser, text.data(), text.size(), OnField, OnRecordEnd, &records);
    if (parsed != text.size() || csv_fini(&parser, OnField, OnRecordEnd, &records) != 0 ||
        csv_error(&parser) != CSV_SUCCESS) {
        return {{},
                "the file is not valid CSV (record " + std::to_string(records.records.size() + 1) + ": " +
                    csv_strerror(csv_error(&parser)) + ")"};
    }
    ChangeFile file;
    for (std::size_t i = 0; i < records.records.size(); ++i) {
        std::vector<std::string>& record = records.records[i];
        if (i == 0 && IsHeader(record)) {
            continue;
        }
        ChangeRow row;
        row.number = i + 1;
        if (!record.empty()) {
            row.user = record[0];  // to name the user of a malformed row too
        }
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

ChangeFile ChangesFromJson(const std::string& bytes) {
    const Json json = Json::parse(WithoutMark(bytes), nullptr, false);
    if (json.is_discarded() || !json.is_array()) {
        return {{}, "the file is not a JSON array of changes"};
    }
    ChangeFile file;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const Json& item = json[i];
        ChangeRow row;
        row.number = i + 1;
        const auto text = [&](const char* key) -> const Json* {
            const auto found = item.find(key);
            return found != item.end() && found->is_string() ? &*found : nullptr;
        };
        const Json* user = item.is_object() ? text("user") : nullptr;
        const Json* field = item.is_object() ? text("field") : nullptr;
        const auto value = item.is_object() ? item.find("value") : item.end();
        const bool valueOk = item.is_object() && value != item.end() && (value->is_string() || value->is_number());
        if (user != nullptr) {
            row.user = user->get<std::string>();  // to name the user of a malformed change too
        }
        if (user == nullptr || field == nullptr || !valueOk) {
            row.problem = "a change is an object with the texts \"user\" and \"field\" and a text or number \"value\"";
        } else {
            row.field = field->get<std::string>();
            row.value = value->is_string() ? value->get<std::string>() : Dumped(*value);
        }
        file.rows.push_back(std::move(row));
    }
    return file;
}

ChangeFile ReadChangeFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::error_code error;
    if (!in || std::filesystem::is_directory(file, error)) {
        return {{}, "the file " + file.string() + " could not be read"};
    }
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        return {{}, "the file " + file.string() + " could not be read"};
    }
    const std::string extension = AsciiLower(file.extension().string());
    return extension == ".json" ? ChangesFromJson(bytes) : ChangesFromCsv(bytes);
}

}  // namespace cli
