#include <unistd.h>

#include <iostream>

#include "cli.h"
#include "platform.h"

int main(int argc, char* argv[]) {
    std::ios::sync_with_stdio(false);
    // A write past the file-size limit must fail with a reason, not end the program.
    users::platform::PrepareProcess();
    return cli::Run(argc, argv, users::platform::ExecutableFolder(), std::cout, std::cerr,
                    ::isatty(STDERR_FILENO) == 1);
}
