// The three memory read-outs behind F11, F12 and Ctrl-F12, each in a
// message box closed with Esc.
//
// The figures are true byte counts from the PC layer: the stack left to
// this thread and what the allocator could still hand out. They are never
// negative and, unlike on a 16-bit machine, may pass 65535, so they are
// formatted as unsigned longs. The heap check walks the guard words of the
// blocks the library and the application take through PCFarMalloc; it only
// reads.
#include <cstdio>

#include "velk/velk.h"
#include "velk/velkint.h"

namespace {

constexpr int16_t kHeapEmpty = -1;
constexpr int16_t kHeapOk = -2;
constexpr int16_t kHeapBadHeader = -3;
constexpr int16_t kHeapDamaged = -4;

}  // namespace

void VELKShowStackSpace(void)
{
    char Space[40];
    std::snprintf(Space, sizeof Space, "Free Stack Space: %lu",
                  static_cast<unsigned long>(PCStackFree()));
    VELKInfoMessage(Space);
}

void VELKShowHeapSpace(void)
{
    char Space[40];
    std::snprintf(Space, sizeof Space, "Free Heap Space: %lu",
                  static_cast<unsigned long>(PCHeapFree()));
    VELKInfoMessage(Space);
}

void VELKCheckHeap(void)
{
    const int16_t iStatus = PCHeapCheck();
    switch (iStatus) {
    case kHeapOk: VELKInfoMessage("Heap appears ok"); return;
    case kHeapEmpty: VELKErrorMessage("Uninitialised heap"); return;
    case kHeapBadHeader: VELKErrorMessage("Bad heap header"); return;
    case kHeapDamaged: VELKErrorMessage("Damaged heap"); return;
    default: break;
    }
    char Err[40];
    std::snprintf(Err, sizeof Err, "Unknown HeapCheck error: %d", iStatus);
    VELKErrorMessage(Err);
}
