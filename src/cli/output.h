// How the commands write: JSON through nlohmann-json, failures counted.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>

namespace cli {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kMaskedPassword = "********";

struct Io {
    std::ostream& out;
    std::ostream& err;
    bool errIsTerminal = false;
    int failures = 0;

    // One failure, on its own line of standard error.
    void Fail(const std::string& line);
    // What an administrator should know of a change that was made.
    void Warn(const std::string& line);
};

[[nodiscard]] std::string Dumped(const Json& json, int indent = -1);

// A JSON array written one element a line as the elements come, so that a
// listing of every user never has to be held whole.
class JsonArrayWriter {
public:
    explicit JsonArrayWriter(std::ostream& out);
    JsonArrayWriter(const JsonArrayWriter&) = delete;
    JsonArrayWriter& operator=(const JsonArrayWriter&) = delete;
    ~JsonArrayWriter();
    void Add(const Json& element);

private:
    std::ostream& out_;
    bool any_ = false;
    std::string line_;
    // nlohmann-json's own serializer, kept from one element to the next:
    // Json::dump makes a new one, with a new string grown step by step, for
    // every element.
    std::unique_ptr<nlohmann::detail::serializer<Json>> serializer_;
};

}  // namespace cli
