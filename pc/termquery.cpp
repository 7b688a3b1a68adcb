// The cursor-position query and what rides on it. The answer to a query
// shows where the cursor is and, as a terminal answers only once it has
// taken all that came before, when it has drawn a write: the start-up query
// places the cursor; a whole repaint's first write is followed by a query
// so that it shows on its own before the fill pattern comes; and the first
// such write also tries REP where terminfo claims it, the answer showing
// whether the terminal repeated. Every wait for an answer is the run
// loop's: the terminal's handler hands what it reads to the answer, and
// keys typed meanwhile are kept.
#include <algorithm>
#include <cstdint>
#include <string>

#include "pc/frame.h"
#include "pc/pcinternal.h"
#include "pc/render.h"
#include "pc/terminal.h"
#include "pc/termpolicy.h"
#include "pc/termsignals.h"

namespace pcimpl {
namespace {

// REP in a trial: a glyph and this many repeats of it.
constexpr int kRepeatTrialCount = 4;

bool CursorReplyDone(void *)
{
    const TerminalState &t = Term();
    return t.bReplyEnded || ParseCursorReply(t.sReplyInput).eStatus == CursorReply::Status::kFound;
}

// Where the REP trial goes: the first cells of the fill pattern, which the
// first write leaves erased and the second draws over anyway, far enough
// from the last column that the cursor's place after it stays plain.
struct RepeatTrialCell {
    int x = 0;
    int y = 0;
    uint8_t uAttr = 0;
};

bool FindRepeatTrialCell(const RenderFrame &frame, const RenderFrame &first, int iTermColumns,
                         RepeatTrialCell &cell)
{
    const int iRun = kRepeatTrialCount + 1;
    const int iLastX = std::min({frame.iColumns, iTermColumns - 1, 255}) - iRun;
    for (int y = 0; y < frame.iRows && y < 256; ++y) {
        int iLength = 0;
        for (int x = 0; x <= iLastX + iRun - 1; ++x) {
            const std::size_t i = CellIndex(frame.iColumns, x, y);
            iLength = frame.cells[i] != first.cells[i] ? iLength + 1 : 0;
            if (iLength == iRun) {
                cell = RepeatTrialCell{x - iRun + 1, y, static_cast<uint8_t>(first.cells[i] >> 8)};
                return true;
            }
        }
    }
    return false;
}

// The trial is made once, where the terminal answers queries, terminfo
// claims REP, glyphs go out as UTF-8 and the cursor can be saved, and where
// the pattern has a run long enough for it.
bool RepeatTrialWanted(const TerminalState &t, const RenderFrame &frame, const RenderFrame &first,
                       RepeatTrialCell &trial)
{
    return t.bAnswersCursorQuery && t.bRepeatClaimed && !t.bRepeatTried &&
           t.options.pGlyphs == nullptr && t.options.bSaveRestoreCursor &&
           FindRepeatTrialCell(frame, first, t.iTermColumns, trial);
}

// The trial's answer: REP is used from now on only if the cursor stands
// just past the repeats.
void TakeRepeatTrialAnswer(TerminalState &t, const RepeatTrialCell &trial)
{
    tagCursor answered{};
    t.bAnswersCursorQuery = AwaitCursorReply(kCursorQueryTimeoutMs, answered);
    t.bRepeatTried = true;
    t.options.bRepeatChar = t.bAnswersCursorQuery && answered.uY == trial.y &&
                            answered.uX == trial.x + 1 + kRepeatTrialCount;
    t.bReadInFlush = true;
}

}  // namespace

bool AwaitCursorReply(int iTimeoutMs, tagCursor &cursor)
{
    TerminalState &t = Term();
    std::string &sInput = t.sReplyInput;
    sInput.clear();
    t.bReplyEnded = false;
    t.bAwaitingReply = true;
    PCRunUntil(NowMs() + iTimeoutMs, CursorReplyDone, nullptr);
    t.bAwaitingReply = false;
    const CursorReply r = ParseCursorReply(sInput);
    if (r.eStatus == CursorReply::Status::kFound) {
        FeedInput(reinterpret_cast<const uint8_t *>(r.sTyped.data()), r.sTyped.size());
        cursor = tagCursor{static_cast<uint8_t>(std::min(r.iColumn, 255)),
                           static_cast<uint8_t>(std::min(r.iRow, 255))};
        return true;
    }
    FeedInput(reinterpret_cast<const uint8_t *>(sInput.data()), sInput.size());
    return false;
}

void PaintFillDeferred(TerminalState &t, const RenderFrame &frame, bool &bSyncOpen,
                       std::string &out)
{
    const RenderFrame &first = t.composer.firstPass;
    RenderDiff(first, t.render, t.options, out);
    EndSync(bSyncOpen, out);
    // The pattern waits for the terminal's answer to a query that follows
    // the first write: a terminal answers only once it has taken all that
    // came before, so the first write shows on its own rather than read and
    // drawn together with the pattern. The pattern's bytes are made while
    // the answer is on its way.
    const bool bAwait = t.bAnswersCursorQuery;
    // The first such write also tries REP, where terminfo claims it: the
    // answer to its query shows where the trial left the cursor, and the
    // pattern is made once that is known.
    RepeatTrialCell trial;
    const bool bTrial = RepeatTrialWanted(t, frame, first, trial);
    if (bTrial)
        RenderRepeatTrial(t.render, trial.x, trial.y, kRepeatTrialCount, trial.uAttr, t.options,
                          out);
    if (bAwait)
        out += kCursorQuery;
    WriteAll(t.fdOut, out);
    out.clear();
    if (bTrial)
        TakeRepeatTrialAnswer(t, trial);
    RenderDiff(frame, t.render, t.options, out);
    if (bAwait && !bTrial) {
        tagCursor answered{};
        t.bAnswersCursorQuery = AwaitCursorReply(kCursorQueryTimeoutMs, answered);
        t.bReadInFlush = true;
    }
}

}  // namespace pcimpl
