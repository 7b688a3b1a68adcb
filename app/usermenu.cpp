// The user picker. The wait box is always taken down before a message box or
// the menu goes up, since taking it down puts back the cells it covered.
#include "app/usermenu.h"

#include <cstring>

#include "app/users.h"
#include "netware/netware.h"
#include "pc/pc.h"

// Rebuilds the user table on each call, wraps its names in a temporary array of menu items and
// turns the popup's result back into a name. UserMenu overwrites both globals on each run. The
// item array lives only while the popup runs; the names belong to the user table and outlive it.
tagMenu UserSelect = {};
int16_t iUserItems = 0;

namespace {

const char szSelectTitle[] = "Select User";
const char szNoUsers[] = "No Users Found";
const char szNoMemory[] = "Malloc failure!";

constexpr VELKDIM kPickerWidth = 30;
constexpr VELKDIM kPickerHeight = 20;

// Needs iUserItems set beforehand, since the item count is taken from it; pItems stays owned by
// the caller.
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
    UserSelect.iHelpID = 0;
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
    for (int16_t i = 0; i < iUserItems; ++i)
        pItems[i].pItem = GetUserName(i);

    FillUserSelect(pItems);
    VELKWaitMessage(0);
    const int16_t iResult = VELKPopupMenu(&UserSelect);
    PCFarFree(pItems);
    // The menu is global and outlives the array, so the freed pointer is cleared.
    UserSelect.pItems = nullptr;

    // Results count from 1: with 3 users, 1 to 3 give entries 0 to 2, while 0, negatives and 4
    // give null.
    if (iResult <= 0 || iResult > iUserItems)
        return nullptr;
    return GetUserName(static_cast<int16_t>(iResult - 1));
}
