// Interim: no walks until the result cursors land.
#include "results/cursors.h"

namespace holmvik {

RK_FIND_HANDLE StartHiddenFileWalk(CRkScanner&) { return nullptr; }
RK_FIND_HANDLE StartHiddenProcessWalk(CRkScanner&) { return nullptr; }
uint32_t NextHiddenFile(CRkScanner&, HiddenFileEntry*) { return RK_NEXT_END; }
uint32_t NextHiddenProcess(CRkScanner&, HiddenProcessEntry*) { return RK_NEXT_END; }
bool IsHiddenFileWalkOver(CRkScanner&) { return true; }
bool IsHiddenProcessWalkOver(CRkScanner&) { return true; }

int32_t CRkScanner::BuildInvisibleNameEx(const char16_t*, char16_t** name) {
  if (name) *name = nullptr;
  return static_cast<int32_t>(0xE8000100);
}

int32_t CRkScanner::RenameFile(const char16_t*, int32_t) { return -1; }

}  // namespace holmvik
