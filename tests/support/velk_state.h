// The UI library keeps its state in globals that live as long as the
// process; a test starts from the values a fresh program has. This is the
// one place that knows them all, the internal hot-key guards among them.
#ifndef TESTS_SUPPORT_VELK_STATE_H
#define TESTS_SUPPORT_VELK_STATE_H

#include "velk/velk.h"
#include "velk/velkint.h"

inline void ResetVelk()
{
    lpVideoData = nullptr;
    lpScnOrigin = nullptr;
    iScnWidth = iScnHeight = iScnType = iScnPage = 0;
    iOldCurX = iOldCurY = 0;
    lpOldScreen = nullptr;
    iTitleHt = 0;
    szAppName[0] = '\0';
    fnExit = nullptr;
    hAppHelp = nullptr;
    for (tagFrame *&p : Frames)
        p = nullptr;
    iCurrFrame = 0;
    bAllowExit = 1;
    bAllowHelp = 1;
    iHelpSection = 0;
    iHelpLevel = 0;
    iNumHelpSections = 1;
    lpWaitBuf = nullptr;
    bExitShown = bStackShown = bHeapShown = bCheckShown = 0;
    bAppKeyShown = 0;
    VELKSetAppHotKey(0, nullptr);
    VELKSetAppKeyRows(nullptr, 0);
}

#endif
