#pragma once
// Walks of the hidden-file and hidden-process lists, one per list and scanner. The caller
// holds the scanner's ScannerLock; the lists and cursors are guarded by resultListLock,
// taken inside. The scan threads replace a list together with its cursor, so a walk of a
// replaced list ends (RK_NEXT_END) instead of touching freed entries.
#include "holmvik/rkapi.h"
#include "scanner/scanner.h"

namespace holmvik {

// Positions the cursor on the newest entry: the scanner as find handle, or null (and no
// walk) while the scanner has no such list.
RK_FIND_HANDLE StartHiddenFileWalk(CRkScanner& scanner);
RK_FIND_HANDLE StartHiddenProcessWalk(CRkScanner& scanner);

// One step of a walk, an RK_NEXT_* code. With both buffers given, each is zero-filled over
// its size and receives the smaller of its size and the source's bytes (a size of 0 or below
// takes nothing) and the cursor moves on; with a buffer null the sizes needed are written
// and the cursor stays. A file whose invisible name cannot be made holds the walk.
uint32_t NextHiddenFile(CRkScanner& scanner, HiddenFileEntry* entry);
uint32_t NextHiddenProcess(CRkScanner& scanner, HiddenProcessEntry* entry);

// True once the walk has passed its last entry, or its list was replaced.
bool IsHiddenFileWalkOver(CRkScanner& scanner);
bool IsHiddenProcessWalkOver(CRkScanner& scanner);

}  // namespace holmvik
