// A program run as a real child process on Windows, its standard input and
// output on pipes. Whatever happens in the test, the destructor leaves no
// process behind.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class WindowsChild {
public:
    // What a child ended by TerminateProcess exits with.
    static constexpr UINT kKilledCode = 0xDEAD;

    WindowsChild(const std::filesystem::path& program, const std::vector<std::wstring>& arguments) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE childInput = nullptr;
        HANDLE childOutput = nullptr;
        if (!::CreatePipe(&childInput, &input_, &inherit, 0)) {
            throw std::runtime_error("CreatePipe failed");
        }
        if (!::CreatePipe(&output_, &childOutput, &inherit, 0)) {
            ::CloseHandle(childInput);
            CloseAll();
            throw std::runtime_error("CreatePipe failed");
        }
        // The test's own ends stay out of every child.
        ::SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
        ::SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
        std::wstring line = L"\"" + program.wstring() + L"\"";
        for (const std::wstring& argument : arguments) {
            line += L" \"" + argument + L"\"";
        }
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = childInput;
        startup.hStdOutput = childOutput;
        startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION started{};
        // Wine under load now and then fails a start with an internal error
        // (1359) that a second try does not meet: the child is tried again
        // then, never on a failure that says why.
        BOOL made = FALSE;
        DWORD error = 0;
        for (int attempt = 0; attempt < 5; ++attempt) {
            made = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                    &started);
            error = ::GetLastError();
            if (made || error != ERROR_INTERNAL_ERROR) {
                break;
            }
            ::Sleep(100);
        }
        ::CloseHandle(childInput);
        ::CloseHandle(childOutput);
        if (!made) {
            CloseAll();
            throw std::runtime_error("cannot start " + program.string() + ": error " + std::to_string(error));
        }
        ::CloseHandle(started.hThread);
        process_ = started.hProcess;
    }
    WindowsChild(const WindowsChild&) = delete;
    WindowsChild& operator=(const WindowsChild&) = delete;
    ~WindowsChild() {
        if (process_ != nullptr) {
            ::TerminateProcess(process_, kKilledCode);
            ::WaitForSingleObject(process_, INFINITE);
        }
        CloseAll();
    }

    // Appends what the child has written, waiting up to `patience` for the
    // first byte; false at the end of its output or when nothing comes.
    bool ReadSome(std::string& into, std::chrono::milliseconds patience) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        for (;;) {
            DWORD ready = 0;
            if (!::PeekNamedPipe(output_, nullptr, 0, nullptr, &ready, nullptr)) {
                return false;  // the child's end is closed
            }
            if (ready > 0) {
                std::string buffer(ready, '\0');
                DWORD got = 0;
                if (!::ReadFile(output_, buffer.data(), ready, &got, nullptr)) {
                    return false;
                }
                into.append(buffer, 0, got);
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void CloseInput() {
        if (input_ != nullptr) {
            ::CloseHandle(input_);
            input_ = nullptr;
        }
    }

    // Ends the child at once, as a crash would, and waits until it is gone.
    void Kill() {
        ::TerminateProcess(process_, kKilledCode);
        ::WaitForSingleObject(process_, INFINITE);
    }

    [[nodiscard]] bool Running() const { return ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

    // "killed", or "exited N", once the child has ended; "still running"
    // if it does not end within `patience`.
    std::string WaitForEnd(std::chrono::milliseconds patience) {
        if (::WaitForSingleObject(process_, static_cast<DWORD>(patience.count())) != WAIT_OBJECT_0) {
            return "still running";
        }
        DWORD code = 0;
        ::GetExitCodeProcess(process_, &code);
        return code == kKilledCode ? "killed" : "exited " + std::to_string(code);
    }

private:
    void CloseAll() {
        CloseInput();
        if (output_ != nullptr) {
            ::CloseHandle(output_);
            output_ = nullptr;
        }
    }

    HANDLE process_ = nullptr;
    HANDLE input_ = nullptr;
    HANDLE output_ = nullptr;
};

}  // namespace testing_support

#endif
