// The user directory. Both scans walk the server's user objects from the
// object ID 0xFFFFFFFF; each success leaves the found object's ID behind for
// the next call to continue from, and the first nonzero result, whatever it
// is, ends the walk.
#include "app/users.h"

#include "netware/netware.h"
#include "pc/pc.h"

tagUser *pUsers = nullptr;
int32_t iNumUsers = 0;

namespace {

constexpr uint16_t kUserObject = 0x0100;  // object type 1, high byte first
constexpr uint32_t kScanStart = 0xFFFFFFFF;
const char kAnyName[] = "*";

NWCCODE ScanNextUser(uint16_t hServer, uint32_t *pObjectID, char *pName)
{
    return NWSCANOBJECT(hServer, kAnyName, kUserObject, pObjectID, pName, nullptr, nullptr, nullptr,
                        nullptr);
}

void ReleaseTable(void)
{
    PCFarFree(pUsers);
    pUsers = nullptr;
}

}  // namespace

int32_t GetUserCount(uint16_t hServer)
{
    uint32_t dwObjectID = kScanStart;
    iNumUsers = 0;
    while (iNumUsers < INT32_MAX && ScanNextUser(hServer, &dwObjectID, nullptr) == 0)
        ++iNumUsers;
    return iNumUsers;
}

// The table has room for the first count only. When this second walk finds
// more users, the extra ones are not read; when it finds fewer, the entries
// left unfilled are not counted, so no caller ever offers them.
int32_t ReadUserNames(uint16_t hServer)
{
    uint32_t dwObjectID = kScanStart;
    int32_t iFilled = 0;
    while (iFilled < iNumUsers && ScanNextUser(hServer, &dwObjectID, pUsers[iFilled].Name) == 0) {
        pUsers[iFilled].Name[USER_NAME_SIZE - 1] = '\0';
        pUsers[iFilled].UserID = dwObjectID;
        ++iFilled;
    }
    return iFilled;
}

int32_t GetUsers(uint16_t hServer)
{
    GetUserCount(hServer);
    if (pUsers != nullptr)
        ReleaseTable();
    if (iNumUsers == 0)
        return 0;

    pUsers = static_cast<tagUser *>(PCFarMalloc(sizeof(tagUser) * static_cast<size_t>(iNumUsers)));
    if (pUsers == nullptr)
        return 0;
    return ReadUserNames(hServer);
}

char *GetUserName(int32_t iIndex) { return pUsers[iIndex].Name; }
