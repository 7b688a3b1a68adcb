// The user picker. The wait box is always taken down before a message box or
// the menu goes up, since taking it down puts back the cells it covered.
#include "app/usermenu.h"

#include <cstring>

#include "app/users.h"
#include "netware/netware.h"
#include "pc/pc.h"

tagMenu UserSelect = {};
const char *pMarkFree = "free";
const char *pMarkInCall = "busy";
const char *pMarkNotNow = "off";
const char *pMarkNotRunning = "away";
int32_t iUserItems = 0;

namespace {

const char szSelectTitle[] = "Select User";
const char szNoUsers[] = "No Users Found";
const char szNoMemory[] = "Malloc failure!";

constexpr VELKDIM kPickerWidth = 30;
constexpr VELKDIM kPickerHeight = 20;
// An item's 26 columns: the name in 21 of them, a blank and the mark.
constexpr int kMarkedName = 21;
constexpr size_t kMarkedSize = kMarkedName + 1 + 4 + 1;
constexpr VELKNUM kPickerHelp = 1;

void FillUserSelect(tagMenuItem *pItems)
{
    UserSelect = {};
    UserSelect.iPosType = VELK_POS_CENTRED;
    UserSelect.iSX = kPickerWidth;
    UserSelect.iSY = kPickerHeight;
    UserSelect.fFlags = 0;
    UserSelect.pTitle = szSelectTitle;
    UserSelect.tTimeOut = 0;
    UserSelect.fnMenuProc = nullptr;
    UserSelect.iNumItems = iUserItems;
    UserSelect.pItems = pItems;
    UserSelect.iCurrent = 0;
    UserSelect.iHelpID = kPickerHelp;
}

const char *MarkOf(uint8_t uState)
{
    switch (uState) {
    case NW_USER_FREE: return pMarkFree;
    case NW_USER_IN_CALL: return pMarkInCall;
    case NW_USER_NOT_NOW: return pMarkNotNow;
    case NW_USER_NOT_RUNNING: return pMarkNotRunning;
    default: return nullptr;
    }
}

// The name cut or padded to its 21 columns, a blank and the mark in 4: a
// whole directory's rows are written at every opening, so by hand rather
// than through the formatter.
void WriteMarkedName(char *pText, const char *pName, const char *pMark)
{
    constexpr size_t kMarkWidth = kMarkedSize - kMarkedName - 2;
    const size_t uName = strnlen(pName, kMarkedName);
    std::memcpy(pText, pName, uName);
    std::memset(pText + uName, ' ', kMarkedName - uName);
    pText[kMarkedName] = ' ';
    char *pMarkText = pText + kMarkedName + 1;
    const size_t uMark = strnlen(pMark, kMarkWidth);
    std::memcpy(pMarkText, pMark, uMark);
    std::memset(pMarkText + uMark, ' ', kMarkWidth - uMark);
    pMarkText[kMarkWidth] = '\0';
}

// Each name with its user's mark at the end of the row: the name first, so
// that typing finds it as before. Null (the items keep the bare names)
// when the server tells no states or there is no memory.
char *MarkUsers(NWCONN_HANDLE hConn, tagMenuItem *pItems)
{
    const size_t uCount = static_cast<size_t>(iUserItems);
    auto *pIDs = static_cast<uint32_t *>(PCFarMalloc(sizeof(uint32_t) * uCount));
    auto *pStates = static_cast<uint8_t *>(PCFarMalloc(uCount));
    auto *pTexts = static_cast<char *>(PCFarMalloc(kMarkedSize * uCount));
    bool bMarked = pIDs != nullptr && pStates != nullptr && pTexts != nullptr;
    if (bMarked) {
        for (size_t i = 0; i < uCount; ++i)
            pIDs[i] = pUsers[i].UserID;
        bMarked = NWGETUSERPRESENCE(hConn, pIDs, static_cast<uint32_t>(uCount), pStates) == 0;
    }
    for (size_t i = 0; bMarked && i < uCount; ++i) {
        const char *pMark = MarkOf(pStates[i]);
        if (pMark == nullptr)
            continue;
        char *pText = pTexts + i * kMarkedSize;
        WriteMarkedName(pText, GetUserName(static_cast<int32_t>(i)), pMark);
        pItems[i].pItem = pText;
    }
    PCFarFree(pIDs);
    PCFarFree(pStates);
    if (!bMarked) {
        PCFarFree(pTexts);
        return nullptr;
    }
    return pTexts;
}

}  // namespace

char *UserMenu(void)
{
    VELKWaitMessage(1);
    NWCONN_HANDLE hConn = 0;
    NWGETPRIMARYCONNECTIONID(&hConn);
    iUserItems = GetUsers(hConn);
    if (iUserItems == 0) {
        VELKWaitMessage(0);
        VELKInfoMessage(szNoUsers);
        return nullptr;
    }

    const size_t uBytes = sizeof(tagMenuItem) * static_cast<size_t>(iUserItems);
    auto *pItems = static_cast<tagMenuItem *>(PCFarMalloc(uBytes));
    if (pItems == nullptr) {
        VELKWaitMessage(0);
        VELKErrorMessage(szNoMemory);
        return nullptr;
    }
    std::memset(pItems, 0, uBytes);
    for (int32_t i = 0; i < iUserItems; ++i)
        pItems[i].pItem = GetUserName(i);
    char *pMarked = MarkUsers(hConn, pItems);

    FillUserSelect(pItems);
    VELKWaitMessage(0);
    const VELKINDEX iResult = VELKPopupMenu(&UserSelect);
    PCFarFree(pItems);
    PCFarFree(pMarked);
    UserSelect.pItems = nullptr;

    if (iResult <= 0 || iResult > iUserItems)
        return nullptr;
    return GetUserName(iResult - 1);
}
