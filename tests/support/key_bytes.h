// The console bytes of a key, as the scripted keyboard takes them: a plain
// key is its character, an extended key its scan code behind the 0x00
// prefix.
#ifndef TESTS_SUPPORT_KEY_BYTES_H
#define TESTS_SUPPORT_KEY_BYTES_H

#include <string>

#include "velk/velk.h"

inline std::string KeyBytes(VELKKEY wKey)
{
    std::string s;
    if (wKey > 0xFF) {
        s.push_back('\0');
        s.push_back(static_cast<char>(wKey & 0xFF));
    } else {
        s.push_back(static_cast<char>(wKey));
    }
    return s;
}

#endif
