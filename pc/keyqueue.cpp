// The console's key queue: the bytes typed (or scripted) in the order they
// came, the waiting-byte test and the read without echo. A resize comes as
// a key of its own, read before any key waiting.
#include <cstdint>
#include <string_view>

#include "pc/pcinternal.h"

namespace pcimpl {

void QueueKeyBytes(std::string_view bytes)
{
    ConsoleState &con = Machine().console;
    for (char c : bytes)
        con.keys.push_back(static_cast<uint8_t>(c));
}

bool KeyWaiting()
{
    DismissMessageOnNewKey();
    return ResizeKeyWaiting() || !Machine().console.keys.empty();
}

}  // namespace pcimpl

using namespace pcimpl;

uint8_t PCConsoleReadByte()
{
    while (PCConsoleInputStatus() == 0) {}
    if (ResizeKeyWaiting())
        return TakeResizeKeyByte();
    ConsoleState &con = Machine().console;
    const uint8_t u = con.keys.front();
    con.keys.pop_front();
    if (con.uKeysBeforeMessage > 0)
        --con.uKeysBeforeMessage;
    return u;
}
