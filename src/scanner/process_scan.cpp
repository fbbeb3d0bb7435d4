// The process scan: one engine call, every entry copied into processList.
#include "diag/log.h"
#include "engine/engine_api.h"
#include "scanner/scanner.h"

namespace holmvik {
namespace {
constexpr const char16_t* kPrefix = u"[HOLMVIK] :: scan_process_thread() - ";
}

uint32_t scan_process_thread(void* argument) {
  auto* scanner = static_cast<CRkScanner*>(argument);
  if (!scanner) return 0;
  try {
    scanner->hiddenProcessCount.store(0);
    BlobNode* list;
    {
      // Replacing the list ends any walk of the old one.
      platform::ScopedLock guard(scanner->resultListLock);
      FreeBlobList(scanner->processList);
      // The cursor may point into the list just freed, so it is cleared under the same lock.
      scanner->processCursor = nullptr;
      scanner->processList = list = CreateBlobList(u"process_list");
    }
    // The local copy of the pointer can be tested after the lock is gone. A stop seen here is
    // stored as failed; StopScan, which waits for this thread, then stores stopped.
    if (!list || scanner->processScanState.load() == RK_STATE_STOPPING) {
      scanner->processScanState.store(RK_STATE_PROCESS_FAILED);
      return 0;
    }
    EngineProcessList* engineList = nullptr;
    int32_t status = EngineApi.GetHiddenProcesses(&engineList);
    if (status < 0 || !engineList) {
      scanner->processScanState.store(RK_STATE_PROCESS_FAILED);
      return 0;
    }
    scanner->scannedProcessCount.store(static_cast<int32_t>(engineList->Examined));
    bool aborted = false;
    const uint32_t count = engineList->Count;
    for (uint32_t i = 0; i < count; ++i) {
      // This tests the state and not ShouldStopScan, so a pause does not hold the loop. It leaves
      // by break so that the engine's list is still freed below.
      if (scanner->processScanState.load() == RK_STATE_STOPPING) {
        diag::LogMessage(kPrefix, u"Scan aborted");
        scanner->processScanState.store(RK_STATE_STOPPED);
        aborted = true;
        break;
      }
      const EngineProcessEntry& entry = engineList->Entries[i];
      // The engine's name need not be terminated inside its field.
      char16_t name[sizeof(entry.Name) / sizeof(entry.Name[0]) + 1];
      // Copies the whole field, even past an early terminator. Were the field 8 units long, name
      // would have 9: k runs from 0 to 7 and element 8 takes the zero.
      for (std::size_t k = 0; k + 1 < sizeof name / sizeof name[0]; ++k) name[k] = static_cast<char16_t>(entry.Name[k]);
      name[sizeof name / sizeof name[0] - 1] = 0;
      diag::LogMessage(kPrefix, u"Hidden Process '%s'", name);
      {
        // Locked per entry, so a host can read the results between two inserts.
        platform::ScopedLock guard(scanner->resultListLock);
        // A failed insert drops this entry; the count still includes it.
        InsertBlob(scanner->processList, &entry, static_cast<int32_t>(sizeof(EngineProcessEntry)));
      }
      scanner->hiddenProcessCount.fetch_add(1);
    }
    EngineApi.FreeHiddenProcesses(engineList);
    // After an abort the state already says stopped, which must not be overwritten.
    if (!aborted) scanner->processScanState.store(RK_STATE_PROCESS_DONE);
  } catch (...) {
    scanner->processScanState.store(RK_STATE_PROCESS_FAILED);
  }
  return 0;
}

}  // namespace holmvik
