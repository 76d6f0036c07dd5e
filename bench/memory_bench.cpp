// Peak memory of the document's work on one large user file, beside the
// file's size: each step runs in a child process of its own, which reports
// how much its peak (VmHWM) grew during the step.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "temp_folder.h"
#include "user_document.h"

namespace {

namespace fs = std::filesystem;

long PeakKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    throw std::runtime_error("no VmHWM");
}

// Runs `step` in a child and gives the growth of its peak, in KiB; the
// child's peak starts where the parent's memory stood.
long PeakGrowthKiB(const std::function<bool()>& step) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        throw std::runtime_error("no pipe");
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        // A fresh peak for the child: from here on only what the step holds counts.
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = PeakKiB();
        const long growth = step() ? PeakKiB() - before : -1;
        const ssize_t written = ::write(pipeFds[1], &growth, sizeof growth);
        ::_exit(written == sizeof growth ? 0 : 1);
    }
    ::close(pipeFds[1]);
    long growth = -1;
    const ssize_t got = ::read(pipeFds[0], &growth, sizeof growth);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (got != sizeof growth || growth < 0) {
        throw std::runtime_error("the step failed");
    }
    return growth;
}

std::string LargeUserFile(std::size_t bytes) {
    std::string made;
    for (int i = 0; made.size() < bytes; ++i) {
        made += "[Guild" + std::to_string(i) + "]\r\nName=guild" + std::to_string(i) + "\r\nMembers=" +
                std::string(200, 'm') + "\r\n";
    }
    made += "[Generale]\r\nUsername=big\r\nPassword=pw\r\nEmail=big@example.org\r\nGroup=1\r\nBan=0\r\n";
    made += "[Char1]\r\nNome=Hero\r\nLevel=12\r\n";
    return made;
}

}  // namespace

int main() {
    testing_support::TempFolder folder;
    fs::create_directory(folder / "Users");
    const fs::path file = folder / "Users" / "big.ini";
    const std::size_t size = std::size_t(100) << 20;
    {
        const std::string bytes = LargeUserFile(size);
        std::ofstream(file, std::ios::binary) << bytes;
    }
    const double fileMiB = static_cast<double>(fs::file_size(file)) / (1 << 20);
    const auto document = [&] {
        return users::UserDocument(users::UserFile(folder / "Users" / "", users::UserEntry{"big.ini", "big.ini"}),
                                   "big.ini");
    };
    struct Step {
        const char* what;
        double baselineCopies;
        std::function<bool()> run;
    };
    const std::vector<Step> steps = {
        {"open the account and a slot", 1,
         [&] {
             auto d = document();
             return d.LoadAccount() && d.LoadSlot(users::kCharacterSlots[0]) && d.Account().Username == "big";
         }},
        {"open, then save a character", 2,
         [&] {
             auto d = document();
             if (!d.LoadSlot(users::kCharacterSlots[0])) {
                 return false;
             }
             users::CharacterRecord boxes = d.Character();
             boxes.Level = "13";
             return static_cast<bool>(d.SaveCharacter(boxes).status) && d.Character().Level == "13";
         }},
    };
    std::printf("user file: %.1f MiB\n%-30s %14s %22s\n", fileMiB, "step", "peak growth", "/ (copies of the file)");
    for (const Step& step : steps) {
        const double grownMiB = static_cast<double>(PeakGrowthKiB(step.run)) / 1024;
        std::printf("%-30s %10.1f MiB %14.2f (of %.0f)\n", step.what, grownMiB,
                    grownMiB / (step.baselineCopies * fileMiB), step.baselineCopies);
    }
    return 0;
}
