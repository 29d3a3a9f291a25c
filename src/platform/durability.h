// Whether this process's install writes are flushed to the device before
// they are relied on. Durable (the default of the platform layer): staged
// files, the commit's journal and directories, and every atomically written
// file are flushed before the installation is replaced, so a power cut at
// any moment leaves the old or the new installation whole; that costs the
// device's whole write time. Not durable: no flush is waited for; a killed
// installer still leaves the old or the new installation whole (the system
// keeps what was written and writes it out in its own time), but a power
// cut soon after an install may leave files that the next run finds changed
// and fetches again.
#pragma once

namespace veltroy {

// Set once at start, before any install writes.
void SetDurableWrites(bool bDurable);
bool DurableWrites();

}  // namespace veltroy
