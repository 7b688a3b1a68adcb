// Calls: the user's "not now", what other users can do about a call, and
// the calls the user missed, all kept by the file server.
#include <algorithm>
#include <cstring>
#include <vector>

#include "netware/nwclient.h"

namespace nwclient {

void NoteCallsState(uint8_t state) {
    if (Client().bCallsSet) {
        Client().uCallsState = state;
    }
    if (Client().fnCallsHandler != nullptr) {
        Client().fnCallsHandler(state);
    }
}

void ForgetCallsState() {
    Client().bCallsSet = false;
    Client().uCallsState = NW_CALLS_ON;
    Client().fnCallsHandler = nullptr;
}

void RestoreCallsState(Clock::time_point deadline) {
    if (!Client().bCallsSet || Client().uCallsState == NW_CALLS_ON) {
        return;
    }
    fsp::CallsPayload request{Client().uCallsState};
    fsp::Frame frame;
    Exchange(fsp::kSetCalls, fsp::encodePayload(request), frame, deadline);
}

}  // namespace nwclient

using namespace nwclient;

NWCCODE NWSETCALLS(NWCONN_HANDLE conn, uint8_t state) {
    if (!ValidHandle(conn)) {
        return kErrInvalidConnection;
    }
    if (state > NW_CALLS_OFF) {
        return kErrBadParameter;
    }
    fsp::CallsPayload request{state};
    fsp::Frame frame;
    NWCCODE code = Call(fsp::kSetCalls, fsp::encodePayload(request), frame, DeadlineIn(kCallLimit));
    if (code == 0 && !frame.payload.empty()) {
        DropConnection();
        code = kErrBadReply;
    }
    // Set, or to be set at the next login when the server could not be
    // reached; a server's refusal sets nothing.
    if (code == 0 || (code & 0xFF00) == 0x8800) {
        Client().bCallsSet = true;
        Client().uCallsState = state;
    }
    return code;
}

NWCCODE NWGETCALLS(NWCONN_HANDLE conn, uint8_t *state) {
    if (!ValidHandle(conn)) {
        return kErrInvalidConnection;
    }
    if (state == nullptr) {
        return kErrBadParameter;
    }
    fsp::CallsPayload reply;
    NWCCODE code = CallFor(fsp::kGetCalls, {}, reply, DeadlineIn(kCallLimit));
    if (code == 0) {
        *state = reply.state;
    }
    return code;
}

void NWSETCALLSHANDLER(NWCALLSHANDLER fnHandler) { Client().fnCallsHandler = fnHandler; }

int16_t NWCALLSOFFSETTING(void) { return Client().bCallsOffSetting ? 1 : 0; }

NWCCODE NWGETUSERPRESENCE(NWCONN_HANDLE conn, const uint32_t *objIDs, uint32_t count,
                          uint8_t *states) {
    if (!ValidHandle(conn)) {
        return kErrInvalidConnection;
    }
    if (count > 0 && (objIDs == nullptr || states == nullptr)) {
        return kErrBadParameter;
    }
    std::fill(states, states + count, NW_USER_UNKNOWN);
    // A whole directory's states: a flat list, ordered once, looked up by
    // halves; of an ID listed twice the later state holds.
    std::vector<fsp::PresenceEntry> known;
    fsp::ScanRequest request;
    for (std::size_t pages = 0; pages < kMaxScanObjects; ++pages) {
        fsp::PresenceReply reply;
        NWCCODE code =
            CallFor(fsp::kScanPresence, fsp::encodePayload(request), reply, DeadlineIn(kCallLimit));
        if (code != 0) {
            return code;
        }
        known.insert(known.end(), reply.users.begin(), reply.users.end());
        if (!reply.more || reply.users.empty() || known.size() > kMaxScanObjects) {
            break;
        }
        request.lastObjectId = reply.users.back().objectId;
    }
    const auto byId = [](const fsp::PresenceEntry &a, const fsp::PresenceEntry &b) {
        return a.objectId < b.objectId;
    };
    std::stable_sort(known.begin(), known.end(), byId);
    for (uint32_t i = 0; i < count; ++i) {
        auto after =
            std::upper_bound(known.begin(), known.end(), fsp::PresenceEntry{objIDs[i], 0}, byId);
        if (after != known.begin() && (after - 1)->objectId == objIDs[i]) {
            states[i] = (after - 1)->state;
        }
    }
    return 0;
}

NWCCODE NWGETUSERSTATE(NWCONN_HANDLE conn, const char *userName, uint8_t flags, uint8_t *state,
                       uint8_t *noted) {
    if (state != nullptr) {
        *state = NW_USER_UNKNOWN;
    }
    if (noted != nullptr) {
        *noted = 0;
    }
    if (!ValidHandle(conn)) {
        return kErrInvalidConnection;
    }
    if (userName == nullptr || state == nullptr || (flags & ~NW_NOTE_MISSED) != 0 ||
        std::strlen(userName) > fsp::kMaxNameLength) {
        return kErrBadParameter;
    }
    fsp::UserStateRequest request;
    request.name = userName;
    request.flags = flags;
    fsp::UserStateReply reply;
    NWCCODE code =
        CallFor(fsp::kUserState, fsp::encodePayload(request), reply, DeadlineIn(kCallLimit));
    if (code != 0) {
        return code;
    }
    *state = reply.state;
    if (noted != nullptr) {
        *noted = reply.noted ? 1 : 0;
    }
    return 0;
}

NWCCODE NWGETMISSEDCALLS(NWCONN_HANDLE conn, NWMISSED_CALL *calls, uint16_t max, uint16_t *count,
                         uint32_t *mark) {
    if (count != nullptr) {
        *count = 0;
    }
    if (!ValidHandle(conn)) {
        return kErrInvalidConnection;
    }
    if (count == nullptr || mark == nullptr || (max > 0 && calls == nullptr)) {
        return kErrBadParameter;
    }
    fsp::MissedCallsReply reply;
    NWCCODE code = CallFor(fsp::kGetMissedCalls, {}, reply, DeadlineIn(kCallLimit));
    if (code != 0) {
        return code;
    }
    uint16_t n = static_cast<uint16_t>(std::min<std::size_t>(reply.calls.size(), max));
    for (uint16_t i = 0; i < n; ++i) {
        CopyName(reply.calls[i].caller, calls[i].callerName);
        calls[i].lastTime = static_cast<int64_t>(reply.calls[i].lastTime);
        calls[i].times = reply.calls[i].times;
    }
    *count = n;
    *mark = reply.mark;
    return 0;
}

NWCCODE NWCLEARMISSEDCALLS(NWCONN_HANDLE conn, uint32_t mark) {
    if (!ValidHandle(conn)) {
        return kErrInvalidConnection;
    }
    fsp::ClearMissedRequest request{mark};
    fsp::Frame frame;
    NWCCODE code =
        Call(fsp::kClearMissedCalls, fsp::encodePayload(request), frame, DeadlineIn(kCallLimit));
    if (code == 0 && !frame.payload.empty()) {
        DropConnection();
        return kErrBadReply;
    }
    return code;
}
