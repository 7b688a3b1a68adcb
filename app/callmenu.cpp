// The call-type menu. It stays up for the whole run; every call happens
// inside its callback, with exit and help switched off until the call is
// over, so no chat socket is ever open when the program ends.
#include "app/callmenu.h"

#include "app/callinit.h"
#include "app/presence.h"
#include "app/usermenu.h"

tagMenuItem TypeList[2] = {};
const char *MakeStr = "Make Call";
const char *AcceptStr = "Accept Call";

namespace {

const char szCallTitle[] = "Call Type";

constexpr VELKDIM kMenuWidth = 16;
constexpr VELKDIM kMenuHeight = 6;
constexpr int16_t kMakeCallItem = 1;

}  // namespace

int16_t CallMenuProc(int16_t wMsg, VELKINDEX wSelected, void *pItems)
{
    (void)pItems;
    switch (wMsg) {
    case VELKMSG_SELECT: {
        char *pName = UserMenu();
        if (pName == nullptr)
            return 0;
        VELKAllowExit(0);
        VELKAllowHelp(0);
        bInCall = 1;
        if (wSelected == kMakeCallItem)
            MakeCall(pName);
        else
            AcceptCall(pName);
        VELKAllowExit(1);
        VELKAllowHelp(1);
        EndOfCall();
        return 0;
    }
    case VELKMSG_ESCAPE: return VELKExitMenu();
    default: return 0;
    }
}

void CallMenu(void)
{
    TypeList[0].pItem = MakeStr;
    TypeList[1].pItem = AcceptStr;

    tagMenu CallSelect = {};
    CallSelect.iPosType = VELK_POS_CENTRED;
    CallSelect.iSX = kMenuWidth;
    CallSelect.iSY = kMenuHeight;
    CallSelect.fFlags = VELKMENU_ESCAPE;
    CallSelect.pTitle = szCallTitle;
    CallSelect.tTimeOut = 0;
    CallSelect.fnMenuProc = CallMenuProc;
    CallSelect.iNumItems = 2;
    CallSelect.pItems = TypeList;
    CallSelect.iCurrent = 0;
    CallSelect.iHelpID = 0;
    VELKPopupMenu(&CallSelect);
}
