// Stands in for the tool's start-up, so that the single-instance tests can
// run it as a real process: one line on stdout, then, when it runs, it holds
// the lock until its standard input is closed.
#include <cstdio>
#include <iostream>
#include <limits>

#include "startup.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: instance_probe <program-folder>\n");
        return 2;
    }
    const users::StartUpResult result = users::StartUp(argv[1]);
    switch (result.refusal) {
        case users::StartUpRefusal::AnotherCopy:
            std::cout << "another-copy" << std::endl;
            return 0;
        case users::StartUpRefusal::NoUsersFolder:
            std::cout << "no-users-folder" << std::endl;
            return 0;
        case users::StartUpRefusal::None:
            break;
    }
    std::cout << "running " << result.users.size() << std::endl;
    // result (and with it the lock) stays alive until the test lets go.
    std::cin.ignore(std::numeric_limits<std::streamsize>::max());
    return 0;
}
