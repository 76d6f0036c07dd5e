#include "output.h"

namespace cli {

void Io::Fail(const std::string& line) {
    err << line << '\n';
    ++failures;
}

std::string Dumped(const Json& json, int indent) {
    // Values come from the core as UTF-8; a file name that is not is shown
    // with U+FFFD rather than stopping the output.
    return json.dump(indent, ' ', false, Json::error_handler_t::replace);
}

JsonArrayWriter::~JsonArrayWriter() { out_ << (any_ ? "\n]\n" : "[]\n"); }

void JsonArrayWriter::Add(const Json& element) {
    out_ << (any_ ? ",\n" : "[\n") << Dumped(element);
    any_ = true;
}

}  // namespace cli
