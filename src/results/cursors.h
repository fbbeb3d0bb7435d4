#pragma once
// Walks of the hidden-file and hidden-process lists. The caller holds the scanner's
// ScannerLock; the result lists themselves are guarded by resultListLock, taken inside.
#include "holmvik/rkapi.h"
#include "scanner/scanner.h"

namespace holmvik {

// Positions the cursor on the newest entry; the scanner as find handle, or null without a list.
RK_FIND_HANDLE StartHiddenFileWalk(CRkScanner& scanner);
RK_FIND_HANDLE StartHiddenProcessWalk(CRkScanner& scanner);

// One step of a walk: an RK_NEXT_* code.
uint32_t NextHiddenFile(CRkScanner& scanner, HiddenFileEntry* entry);
uint32_t NextHiddenProcess(CRkScanner& scanner, HiddenProcessEntry* entry);

// True once the walk has passed its last entry.
bool IsHiddenFileWalkOver(CRkScanner& scanner);
bool IsHiddenProcessWalkOver(CRkScanner& scanner);

}  // namespace holmvik
