// run_state: what the stages of a run share, below all of them: the run
// state that more than one stage reads.  The fixed paths are in paths.h.
#ifndef DRAVELIN_RUN_STATE_H
#define DRAVELIN_RUN_STATE_H

#include <cstdint>

// The diagnostic level, set by the command line, read by every stage.
extern int32_t nDebugState;
// The head count the disk reported, for the boot sector.
extern uint8_t ucSurfaces;
// The controller kind is ATA: the boot sector then gets 255 heads, where
// no BIOS geometry is known.
extern bool bIsATA;
// The plan is made in the BIOS's geometry (from EDD or the disk's size):
// the controller kind's head count, the BIOS translation of the tool's
// first days, gives way to it.
extern bool bBiosGeometry;

#endif
