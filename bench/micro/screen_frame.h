// The headless screen as the terminal renderer's input, so a benchmark can
// count the bytes the real terminal back end would send for it.
#ifndef BENCH_SCREEN_FRAME_H
#define BENCH_SCREEN_FRAME_H

#include "pc/pc.h"
#include "pc/render.h"
#include "velk/velk.h"

inline pcimpl::RenderFrame FrameOfScreen()
{
    pcimpl::RenderFrame f;
    f.iColumns = iScnWidth;
    f.iRows = iScnHeight;
    f.cells.reserve(static_cast<std::size_t>(iScnWidth * iScnHeight));
    for (int y = 0; y < iScnHeight; ++y) {
        for (int x = 0; x < iScnWidth; ++x) {
            const PCCell c = PCHeadlessCell(x, y);
            f.cells.push_back(pcimpl::MakeCell(c.uChar, c.uAttr));
        }
    }
    const tagCursor cursor = lpVideoData->CursorPos[iScnPage & 7];
    f.iCursorX = cursor.uX;
    f.iCursorY = cursor.uY;
    return f;
}

#endif
