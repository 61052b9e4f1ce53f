// Byte-exact comparison of list files, reporting where they first differ
// instead of printing megabytes.
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

// Equal strings succeed at once; otherwise a scan finds the first differing index, and the failure
// message quotes a short escaped excerpt of each string around it.
inline ::testing::AssertionResult SameBytes(const std::string &actual,
                                            const std::string &expected) {
    if (actual == expected)
        return ::testing::AssertionSuccess();
    size_t at = 0;
    // If one string is a prefix of the other, this stops at the shorter size: "ab" against "abc"
    // gives 2.
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    auto excerpt = [at](const std::string &text) {
        std::string shown;
        // With at = 20 this shows bytes 4 to 43; at never exceeds either size, so substr cannot
        // throw.
        for (unsigned char c : text.substr(at >= 16 ? at - 16 : 0, 40)) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            shown += c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c)) : hex;
        }
        return shown;
    };
    return ::testing::AssertionFailure()
           << "list file has " << actual.size() << " bytes, expected " << expected.size()
           << "; first difference at byte " << at << ": got \"" << excerpt(actual)
           << "\", expected \"" << excerpt(expected) << "\" (from 16 bytes before it)";
}
