// What the crash test's writer stores, write after write.
#pragma once

#include <string>

namespace testing_support {

// Odd writes are long and even ones short, so that every write changes the
// file's size.
inline std::string CounterValue(long k) {
    std::string value = std::to_string(k);
    if (k % 2 == 1) {
        value += '-';
        value.resize(200, 'x');
    }
    return value;
}

}  // namespace testing_support
