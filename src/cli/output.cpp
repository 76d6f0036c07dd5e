#include "output.h"

namespace cli {

void Io::Fail(const std::string& line) {
    err << line << '\n';
    ++failures;
}

void Io::Warn(const std::string& line) { err << "warning: " << line << '\n'; }

std::string Dumped(const Json& json, int indent) {
    // Values come from the core as UTF-8; a file name that is not is shown
    // with U+FFFD rather than stopping the output.
    return json.dump(indent, ' ', false, Json::error_handler_t::replace);
}

JsonArrayWriter::JsonArrayWriter(std::ostream& out)
    : out_(out),
      serializer_(std::make_unique<nlohmann::detail::serializer<Json>>(
          nlohmann::detail::output_adapter<char, std::string>(line_), ' ', Json::error_handler_t::replace)) {}

JsonArrayWriter::~JsonArrayWriter() { out_ << (any_ ? "\n]\n" : "[]\n"); }

void JsonArrayWriter::Add(const Json& element) {
    line_.assign(any_ ? ",\n" : "[\n");
    serializer_->dump(element, false, false, 0);  // as Dumped(element) gives it
    out_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
    any_ = true;
}

}  // namespace cli
