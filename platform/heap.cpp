// The program's heap: blocks by 16-bit size within the budget of a 640 KiB PC.

#include <cstdlib>

#include "platform/machine.h"
#include "platform/machine_hooks.h"

namespace {

int32_t heapBudget = 640 * 1024;
int32_t heapUsed = 0;

// Rounded to the heap's 8-byte granularity.
int32_t BlockBytes(uint16_t size) { return (static_cast<int32_t>(size) + 7) & ~7; }

}  // namespace

void* GetMem(uint16_t size) {
    const int32_t bytes = BlockBytes(size);
    if (bytes > MaxAvail()) Halt(203);  // heap overflow
    void* block = std::malloc(static_cast<std::size_t>(bytes == 0 ? 8 : bytes));
    if (block == nullptr) Halt(203);
    heapUsed += bytes;
    return block;
}

void FreeMem(void* block, uint16_t size) {
    if (block == nullptr) return;
    std::free(block);
    heapUsed -= BlockBytes(size);
}

// Whole granules only, so that a block no larger than this can always be had.
int32_t MaxAvail() { return heapBudget > heapUsed ? (heapBudget - heapUsed) & ~7 : 0; }

void machine::SetHeapBudget(int32_t bytes) { heapBudget = bytes; }
