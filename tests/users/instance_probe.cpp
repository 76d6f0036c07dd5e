// Stands in for the tool's start-up, so that the single-instance tests can
// run it as a real process: one line on stdout, then, when it runs, it holds
// the lock until its standard input is closed. Run by the superuser with a
// user id, it first becomes that user (POSIX only). Given a password file and
// a folder too, it first takes a mount namespace of its own in which they
// stand at /etc/passwd and /run/user: the test's user then has a home and
// runtime folders of the test's, and nothing of the machine's is touched.
#ifndef _WIN32
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include <cstdio>
#include <string>
#include <iostream>
#include <limits>

#include "startup.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: instance_probe <program-folder> [user-id [passwd-file run-user-folder]]\n");
        return 2;
    }
#ifndef _WIN32
    if (argc == 5 && (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                      ::mount(argv[3], "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
                      ::mount(argv[4], "/run/user", nullptr, MS_BIND, nullptr) != 0)) {
        std::cout << "no-namespace " << std::strerror(errno) << std::endl;
        return 0;
    }
    if (argc >= 3) {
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
        case users::StartUpRefusal::UnsafeUsersFolder:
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
