// The least work that lists a users folder as the tool shows it: the
// folder's entries read with getdents64 into large buffers that then hold
// the names (nothing is copied), the regular files ending in ".ini" kept
// (d_type trusted, no stat), and a sort on their upper-cased names, compared
// through a key of their first sixteen bytes made once per name. Benchmarks
// measure against it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace bench_support {

struct BareListing {
    std::vector<std::unique_ptr<char[]>> buffers;  // what getdents64 gave; the names point into it
    std::vector<std::string_view> names;           // sorted by their upper-cased form
};

// The sorted names, or nothing when the folder cannot be read.
inline std::optional<BareListing> BareSortedListing(const std::filesystem::path& folder) {
    constexpr std::size_t kBufferBytes = 1 << 20;
    const auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct Keyed {
        std::uint64_t head = 0;  // bytes 0-7 of the upper-cased name, big-endian, zero after its end
        std::uint64_t tail = 0;  // bytes 8-15
        std::string_view name;
    };
    std::vector<Keyed> keyed;
    BareListing listing;
    for (;;) {
        std::unique_ptr<char[]> buffer(new char[kBufferBytes]);
        const ssize_t got = ::getdents64(fd, buffer.get(), kBufferBytes);
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer.get() + at);
            at += entry->d_reclen;
            const std::string_view name(entry->d_name);
            if (entry->d_type != DT_REG || name.size() < 4 || name[name.size() - 4] != '.' ||
                upper(name[name.size() - 3]) != 'I' || upper(name[name.size() - 2]) != 'N' ||
                upper(name[name.size() - 1]) != 'I') {
                continue;
            }
            Keyed& k = keyed.emplace_back();
            for (std::size_t i = 0; i < 16; ++i) {
                const std::uint64_t byte = i < name.size() ? static_cast<unsigned char>(upper(name[i])) : 0;
                (i < 8 ? k.head : k.tail) |= byte << (8 * (7 - i % 8));
            }
            k.name = name;
        }
        listing.buffers.push_back(std::move(buffer));
    }
    ::close(fd);
    std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
        if (a.head != b.head || a.tail != b.tail) {
            return a.head != b.head ? a.head < b.head : a.tail < b.tail;
        }
        return std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
                                            [&](char x, char y) { return upper(x) < upper(y); });
    });
    listing.names.reserve(keyed.size());
    for (const Keyed& k : keyed) {
        listing.names.push_back(k.name);
    }
    return listing;
}

}  // namespace bench_support
