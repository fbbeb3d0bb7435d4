/* Calls exports of every kind through the import library, without an engine. */
#include <stdio.h>

#include "holmvik/rkapi.h"

int main(void) {
  ScanStatistics statistics = {0};
  RK_FIND_HANDLE walk = NULL;
  HiddenFileEntry file = {0};
  if (rkAPI_InitAPI() != 1) return 3;
  if (rkAPI_CloseFindHandle(NULL) != 1) return 4;
  if (rkAPI_GetFileScanStatus(NULL) != RK_STATE_INVALID) return 5;
  if (rkAPI_GetNextHiddenFile(&walk, &file) != RK_NEXT_END) return 6;
  if (rkAPI_SetExcludeOpt(NULL, RK_EXCL_EXT_ADD, L"tmp", NULL) != 5023) return 7;
  rkAPI_GetStatistics(NULL, &statistics);
  rkAPI_UninitAPI();
  printf("consumer: holmvik.dll answered\n");
  return 0;
}
