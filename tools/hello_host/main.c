/* A minimal host: creates a scanner, prints its state and statistics, destroys it. */
#include <stdio.h>

#include "holmvik/rkapi.h"

/* Asks a newly created scanner for its two scan states and its counters without starting a scan;
   exit status 2 means that no scanner could be created, 0 that the report was printed. */
int main(void) {
  RK_SCANNER scanner = rkAPI_InitScanEngines();
  if (!scanner) {
    fprintf(stderr, "holmvik: no scanner could be created (is morvex.dll beside holmvik.dll?)\n");
    return 2;
  }
  /* Has no initial values, so the call that fills it must come before the prints. */
  ScanStatistics statistics;
  rkAPI_GetStatistics(scanner, &statistics);
  printf("file scan state    %u\n", rkAPI_GetFileScanStatus(scanner));
  printf("process scan state %u\n", rkAPI_GetProcessScanStatus(scanner));
  printf("objects scanned    %u\n", statistics.ObjectsScanned);
  printf("processes scanned  %u\n", statistics.ProcessesScanned);
  printf("hidden files       %u\n", statistics.HiddenFiles);
  printf("hidden processes   %u\n", statistics.HiddenProcesses);
  printf("progress           %d%%\n", statistics.Progress);
  rkAPI_UninitScanEngines(scanner);
  return 0;
}
