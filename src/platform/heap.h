// Heap behaviour of the installer process.
#pragma once

#include <cstddef>

namespace veltroy {

// An install streams hundreds of megabytes through short-lived frame blocks
// while the received files stay held until the install is finished. With
// the allocator's default trim threshold (128 KiB) every message's frames
// are returned to the system when it is assembled and faulted in afresh for
// the next one, which costs more than the copies themselves. Keep up to
// 64 MiB of freed heap for reuse; beyond that it is still given back. Blocks
// below 1 MiB come from the heap too (a fixed trim threshold also fixes the
// allocator's mapping threshold at 128 KiB): a staged file's 256 KiB write
// buffer is otherwise mapped, faulted in and unmapped again for every file
// of a release of many small ones.
void TuneHeapForTransfers();

// Asks the system to back p[0..n) with memory now, in one call, rather than
// a page fault per page as the bytes are first written. Only worth it for
// blocks of a megabyte or more that will be filled at once; a no-op where
// the system cannot do it.
void PrefaultBlock(void* p, size_t n);

}  // namespace veltroy
