// NWSCANOBJECT: the user list fetched whole when a scan starts, then given
// out one match at a time from the copy, so a scan costs one round trip
// however long the list; NetWare's wildcard patterns matched here.
#include <cstdint>
#include <string_view>

#include "netware/nwclient.h"

namespace nwclient {

namespace {

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// NetWare search patterns: '*' any run, '?' any one character, letters
// without regard to case.
bool NameMatches(std::string_view pattern, std::string_view name) {
    // The whole list, name by name: a directory's worth of calls at every
    // opening of the picker, so not a character at a time.
    if (pattern == "*") {
        return true;
    }
    std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() &&
                   (pattern[p] == '?' || UpperAscii(pattern[p]) == UpperAscii(name[n]))) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

// The rest of the user list after lastObjectId, in as few round trips as
// the server's frames allow, all within one call's time.
NWCCODE FetchUsersAfter(uint32_t lastObjectId, Clock::time_point deadline,
                        std::vector<fsp::ObjectEntry> &objects) {
    objects.clear();
    fsp::ScanRequest request;
    request.lastObjectId = lastObjectId;
    request.maxCount = 0;
    for (;;) {
        fsp::ScanReply reply;
        NWCCODE code = CallFor(fsp::kScanUsers, fsp::encodePayload(request), reply, deadline);
        if (code != 0) {
            return code;
        }
        for (fsp::ObjectEntry &entry : reply.objects) {
            objects.push_back(std::move(entry));
        }
        if (!reply.more || reply.objects.empty()) {
            return 0;
        }
        // A server that keeps saying "more" without moving on, or past any
        // bindery's size, is not followed further.
        if (objects.back().objectId == request.lastObjectId || objects.size() > kMaxScanObjects) {
            DropConnection();
            return kErrBadReply;
        }
        request.lastObjectId = objects.back().objectId;
    }
}

std::size_t FindAfter(uint32_t objectId) {
    if (Client().scan.next > 0 && Client().scan.next <= Client().scan.objects.size() &&
        Client().scan.objects[Client().scan.next - 1].objectId == objectId) {
        return Client().scan.next;
    }
    for (std::size_t i = 0; i < Client().scan.objects.size(); ++i) {
        if (Client().scan.objects[i].objectId == objectId) {
            return i + 1;
        }
    }
    return SIZE_MAX;
}

}  // namespace
}  // namespace nwclient

using namespace nwclient;

NWCCODE NWSCANOBJECT(NWCONN_HANDLE conn, const char *searchName, uint16_t objType, uint32_t *objID,
                     char *objName, uint16_t *rObjType, uint8_t *hasPropertiesFlag,
                     uint8_t *objFlags, uint8_t *objSecurity) {
    if (!ValidHandle(conn)) {
        return kErrInvalidConnection;
    }
    if (objID == nullptr) {
        return kErrBadParameter;
    }
    if (!IsUserType(objType)) {
        return ServerCode(fsp::kNoSuchObject);  // the server holds user objects only
    }
    // The clock is read only for a call that asks the server: a scan of
    // a whole directory makes a call per user, nearly all from the copy.
    std::size_t from = 0;
    if (*objID == fsp::kScanStart) {
        // A scan starts: the whole list now, the rest of the scan from it.
        NWCCODE code =
            FetchUsersAfter(fsp::kScanStart, DeadlineIn(kCallLimit), Client().scan.objects);
        if (code != 0) {
            Client().scan = ScanCache();
            return code;
        }
    } else {
        from = FindAfter(*objID);
        if (from == SIZE_MAX) {
            NWCCODE code = FetchUsersAfter(*objID, DeadlineIn(kCallLimit), Client().scan.objects);
            if (code != 0) {
                Client().scan = ScanCache();
                return code;
            }
            from = 0;
        }
    }
    std::string_view pattern = searchName != nullptr ? searchName : "*";
    for (std::size_t i = from; i < Client().scan.objects.size(); ++i) {
        const fsp::ObjectEntry &entry = Client().scan.objects[i];
        if (!NameMatches(pattern, entry.name)) {
            continue;
        }
        Client().scan.next = i + 1;
        *objID = entry.objectId;
        if (objName != nullptr) {
            CopyName(entry.name, objName);
        }
        if (rObjType != nullptr) {
            *rObjType = fsp::kUserObjectType;
        }
        if (hasPropertiesFlag != nullptr) {
            *hasPropertiesFlag = 0;
        }
        if (objFlags != nullptr) {
            *objFlags = 0;  // static object
        }
        if (objSecurity != nullptr) {
            *objSecurity = 0;
        }
        return 0;
    }
    Client().scan.next = Client().scan.objects.size();
    return ServerCode(fsp::kNoSuchObject);
}
