// Stands in for the tool's start-up, so that the single-instance tests can
// run it as a real process: one line on stdout, then, when it runs, it holds
// the lock until its standard input is closed. Run by the superuser with a
// user id, it first becomes that user (POSIX only).
#ifndef _WIN32
#include <grp.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <string>
#include <iostream>
#include <limits>

#include "startup.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: instance_probe <program-folder> [user-id]\n");
        return 2;
    }
#ifndef _WIN32
    if (argc == 3) {
        const auto uid = static_cast<uid_t>(std::stoul(argv[2]));
        if (::getuid() != uid && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) {
            std::perror("cannot become the user");
            return 3;
        }
    }
#endif
    const users::StartUpResult result = users::StartUp(argv[1]);
    switch (result.refusal) {
        case users::StartUpRefusal::AnotherCopy:
            std::cout << "another-copy" << std::endl;
            return 0;
        case users::StartUpRefusal::NoInstanceLock:
            std::cout << "no-lock " << result.reason << std::endl;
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
