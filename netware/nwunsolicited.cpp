// The frames the file server sends of its own accord, between the answers:
// a broadcast (shown on the bottom row, headed with its real sender), the
// user's calls turned on or off on another station, and the logout of a
// watched connection.
#include <string>
#include <string_view>

#include "netware/nwclient.h"
#include "pc/pc.h"

namespace nwclient {

// A broadcast as the user is shown it: a call request whose text names its
// real sender as it came; anything else headed with who sent it, so that
// no station can put words in another's mouth.
std::string BroadcastShown(const fsp::BroadcastMessage &message) {
    static constexpr std::string_view kRequest = "Chat request from: ";
    std::string_view text = message.text;
    if (text.starts_with(kRequest) && !message.senderName.empty() &&
        fsp::sameName(text.substr(kRequest.size()), message.senderName)) {
        return message.text;
    }
    return "From " + message.senderName + "[" + std::to_string(message.sender) +
           "]: " + message.text;
}

bool IsUnsolicited(uint8_t kind) {
    return kind == fsp::kBroadcast || kind == fsp::kLoggedOut || kind == fsp::kCallsState;
}

bool TakeUnsolicited(const fsp::Frame &frame) {
    if (frame.kind == fsp::kBroadcast) {
        fsp::BroadcastMessage message;
        if (fsp::decodePayload(frame.payload, message)) {
            PCConsoleShowMessage(BroadcastShown(message));
        }
        return true;
    }
    if (frame.kind == fsp::kCallsState) {
        fsp::CallsPayload calls;
        if (!fsp::decodePayload(frame.payload, calls)) {
            return false;
        }
        NoteCallsState(calls.state);
        return true;
    }
    if (frame.kind == fsp::kLoggedOut) {
        fsp::ConnectionRequest gone;
        if (!fsp::decodePayload(frame.payload, gone)) {
            return false;
        }
        NoteLoggedOut(gone.connection);
        return true;
    }
    return false;
}

}  // namespace nwclient
