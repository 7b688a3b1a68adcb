// Teletype output into text memory, as the BIOS teletype service writes
// it: at the active page's cursor, each character into its cell keeping
// the cell's attribute, wrapping at the row's end and scrolling the page at
// the bottom. The rows it writes are marked for the next flush.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pc/pcinternal.h"

namespace pcimpl {
namespace {

// Scrolls the active page up by one row; the new bottom row is blank in the
// attribute of the cell the cursor stands on, as the BIOS teletype does.
void ScrollPageUp(uint8_t *pPage, int iColumns, int iRows, uint8_t uAttr)
{
    const std::size_t uRow = 2u * static_cast<std::size_t>(iColumns);
    for (std::size_t y = 1; y < static_cast<std::size_t>(iRows); ++y)
        std::copy_n(pPage + y * uRow, uRow, pPage + (y - 1) * uRow);
    uint8_t *pLast = pPage + static_cast<std::size_t>(iRows - 1) * uRow;
    for (int x = 0; x < iColumns; ++x) {
        pLast[2 * x] = kBlankChar;
        pLast[2 * x + 1] = uAttr;
    }
}

}  // namespace

void TeletypeWrite(std::string_view text)
{
    const int iColumns = DisplayColumns();
    const int iRows = DisplayRows();
    uint8_t *pPage = ActivePage();
    tagCursor &cursor = ActiveCursor();
    int x = std::min<int>(cursor.uX, iColumns - 1);
    int y = std::min<int>(cursor.uY, iRows - 1);
    const int yFirst = y;
    auto newLine = [&] {
        x = 0;
        if (++y == iRows) {
            y = iRows - 1;
            ScrollPageUp(pPage, iColumns, iRows, pPage[2 * (y * iColumns + x) + 1]);
            MarkAllTextRows();
        }
    };
    for (char c : text) {
        const auto u = static_cast<uint8_t>(c);
        switch (u) {
        case '\a': break;
        case '\b':
            if (x > 0)
                --x;
            break;
        case '\t':
            // Spaces to the next tab stop, eight columns apart.
            do {
                pPage[2 * (y * iColumns + x)] = ' ';
                if (++x == iColumns)
                    newLine();
            } while (x % 8 != 0);
            break;
        case '\r': x = 0; break;
        // The C run time sent CR LF for a newline on the PC; LF alone
        // therefore starts the next row.
        case '\n': newLine(); break;
        default:
            // The character goes in, the cell keeps its attribute.
            pPage[2 * (y * iColumns + x)] = u;
            if (++x == iColumns)
                newLine();
            break;
        }
    }
    cursor.uX = static_cast<uint8_t>(x);
    cursor.uY = static_cast<uint8_t>(y);
    MarkTextRows(yFirst, y);
}

}  // namespace pcimpl
