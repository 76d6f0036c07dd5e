/*
 * Sets up the process and its console, hands the arguments to cli::Run and returns its result as
 * the exit code. Text written to the two streams collects in a WriteBuffer and leaves through
 * WriteTo, which turns a platform fault into a reason in words. The Console refers to these local
 * streams and buffers, so they are declared before it and outlive the run.
 */
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "platform.h"

namespace {

// Nothing means the write succeeded. A fault without detail still gets a text, since the buffer
// takes a returned reason as the sign of failure.
std::optional<std::string> WriteTo(users::platform::StandardStream stream, std::string_view bytes) {
    const users::platform::Fault fault = users::platform::WriteStandard(stream, bytes);
    if (!fault) {
        return std::nullopt;
    }
    return fault.detail.empty() ? std::string("the system refused the write") : fault.detail;
}

}  // namespace

int main(int argc, char* argv[]) {
    using users::platform::StandardStream;
    // A write past the file-size limit must fail with a reason, not end the program.
    users::platform::PrepareProcess();
    users::platform::UseUtf8Console();
    const std::vector<std::string> arguments = users::platform::ProgramArguments(argc, argv);
    // These pointers reach into `arguments`, which must stay unchanged while they are used. Unlike
    // argv the list has no closing null pointer; its count bounds it.
    std::vector<const char*> words;
    for (const std::string& argument : arguments) {
        words.push_back(argument.c_str());
    }
    cli::WriteBuffer outBuffer([](std::string_view bytes) { return WriteTo(StandardStream::Output, bytes); },
                               users::platform::IsTerminal(StandardStream::Output));
    cli::WriteBuffer errBuffer([](std::string_view bytes) { return WriteTo(StandardStream::Error, bytes); });
    std::ostream out(&outBuffer);
    std::ostream err(&errBuffer);
    const std::optional<std::string> server = users::platform::EnvironmentValue("USERS_ADMIN_SERVER");
    cli::Console console{
        out,
        err,
        {users::platform::IsTerminal(StandardStream::Error), users::platform::TerminalColumns(StandardStream::Error),
         users::platform::IsTerminal(StandardStream::Output)},
        [&] { return outBuffer.Failure(); },
        [](std::string& bytes) -> std::optional<std::string> {
            const users::platform::Fault fault = users::platform::ReadStandardInput(bytes);
            if (!fault) {
                return std::nullopt;
            }
            return fault.detail.empty() ? std::string("it could not be read") : fault.detail;
        },
        server && !server->empty() ? server : std::nullopt};
    const int code = cli::Run(static_cast<int>(words.size()), words.data(), users::platform::ExecutableFolder(), console);
    // Destroying a std::ostream does not flush it, so error text still waiting is sent here.
    err.flush();
    return code;
}
