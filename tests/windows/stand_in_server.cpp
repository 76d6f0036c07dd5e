// A stand-in for the game server, run as a process of its own by the window
// tests: it changes a user file the ways the server does, taking no lock.
//   stand_in_server in-place FILE BYTES   rewrites FILE from its start
//   stand_in_server replace FILE BYTES    renames a new file over FILE
//   stand_in_server remove FILE
// BYTES names a file that holds the new content.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

bool WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteFile(const std::string& path, const std::string& bytes, int flags) {
    const int fd = ::open(path.c_str(), O_WRONLY | flags, 0644);
    if (fd < 0) {
        return false;
    }
    const bool written = WriteAll(fd, bytes);
    return ::close(fd) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: stand_in_server in-place|replace|remove FILE [BYTES]\n");
        return 2;
    }
    const std::string_view way = argv[1];
    const std::string file = argv[2];
    if (way == "remove") {
        return ::unlink(file.c_str()) == 0 ? 0 : 1;
    }
    if (argc < 4) {
        return 2;
    }
    std::ifstream in(argv[3], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        return 1;
    }
    if (way == "in-place") {
        return WriteFile(file, bytes, O_TRUNC) ? 0 : 1;
    }
    if (way == "replace") {
        const std::string next = file + ".server-new";
        return WriteFile(next, bytes, O_CREAT | O_TRUNC) && ::rename(next.c_str(), file.c_str()) == 0 ? 0 : 1;
    }
    return 2;
}
