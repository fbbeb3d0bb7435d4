// The twenty exports: argument checks, locks, delegation, result codes. No exception ever
// leaves an export; a failure becomes the export's failure code.
#include "holmvik/rkapi.h"

#include <cstdint>

#include "diag/log.h"
#include "options/exclusions.h"
#include "platform/sync.h"
#include "results/cursors.h"
#include "scanner/scanner.h"
#include "util/utf16.h"

using holmvik::CRkScanner;
namespace platform = holmvik::platform;

namespace {

// Serialises scanner creation and destruction, and with them the process-wide engine state.
platform::CriticalSection ApiLock;

// A scanner handle and a find handle both carry the address of the same CRkScanner, which is why
// the two overloads differ only in the cast. A null handle comes out as a null pointer, so callers
// test the result before they touch ScannerLock.
CRkScanner* ToScanner(RK_SCANNER handle) { return reinterpret_cast<CRkScanner*>(handle); }
CRkScanner* ToScanner(RK_FIND_HANDLE handle) { return static_cast<CRkScanner*>(handle); }
RK_SCANNER ToHandle(CRkScanner* scanner) { return reinterpret_cast<RK_SCANNER>(scanner); }

// Runs the body of an export and turns anything thrown into onException, the value that export
// uses for failure. The function is noexcept, so an exception getting past the catch would end the
// host process. Locks taken inside the body are released by unwinding before the catch returns.
template <class Result, class Work>
Result Guarded(Result onException, Work&& work) noexcept {
  try {
    return work();
  } catch (...) {
    return onException;
  }
}

// The form for exports without a result: an exception ends the work early and the host is not
// told.
template <class Work>
void GuardedVoid(Work&& work) noexcept {
  try {
    work();
  } catch (...) {
  }
}

// On Windows rk_char is wchar_t, a type distinct from char16_t but of the same 16-bit width, so
// the cast changes the type and no data. Null stays null.
const char16_t* Text(const rk_char* text) { return reinterpret_cast<const char16_t*>(text); }

constexpr const char16_t* kInitPrefix = u"[HOLMVIK] :: rkAPI_InitScanEngines() - ";

}  // namespace

extern "C" {

// ApiLock is held from creation until the engine has started or the scanner is destroyed again.
// Where both locks are needed, ApiLock comes before ScannerLock; taking them the other way round
// in one export could deadlock against the rest.
RKAPI RK_SCANNER rkAPI_InitScanEngines(void) {
  return Guarded<RK_SCANNER>(nullptr, [] {
    platform::ScopedLock api(ApiLock);
    CRkScanner* scanner = CRkScanner::Create();
    if (!scanner) {
      holmvik::diag::LogMessage(kInitPrefix, u"Out of memory");
      return RK_SCANNER{nullptr};
    }
    uint32_t started;
    {
      // The inner block ends the lock before the result is examined: ScannerLock is a member of
      // the scanner, so it must be released before Destroy can run on the failure path.
      platform::ScopedLock lock(scanner->ScannerLock);
      started = scanner->InitEngine();
    }
    if (started != 0) {
      holmvik::diag::LogMessage(kInitPrefix, u"Failed initializing engines");
      CRkScanner::Destroy(scanner);
      return RK_SCANNER{nullptr};
    }
    return ToHandle(scanner);
  });
}

// Shuts the engine down under the scanner's own lock, lets go of that lock, then destroys the
// object that contains it. Afterwards the handle, and every find handle obtained from it, points
// to a destroyed scanner and must not be passed in again.
RKAPI void rkAPI_UninitScanEngines(RK_SCANNER handle) {
  GuardedVoid([handle] {
    platform::ScopedLock api(ApiLock);
    CRkScanner* scanner = ToScanner(handle);
    if (!scanner) return;
    {
      platform::ScopedLock lock(scanner->ScannerLock);
      scanner->UninitEngine();
    }
    CRkScanner::Destroy(scanner);
  });
}

RKAPI uint32_t rkAPI_SetScanOptions(RK_SCANNER handle, uint32_t options) {
  return Guarded<uint32_t>(1, [handle, options]() -> uint32_t {
    CRkScanner* scanner = ToScanner(handle);
    if (!scanner) return 1;
    platform::ScopedLock lock(scanner->ScannerLock);
    // Refused options return here, before the path list is touched, so the paths added earlier
    // survive a failed call.
    if (scanner->SetScanOptions(options) != 0) return 1;
    // Every call starts a new, empty list of scan paths; a list that cannot be made shows
    // later as rkAPI_AddFileScanPath's 1 and a file scan that cannot run.
    holmvik::FreeBlobList(scanner->locationsList);
    scanner->locationsList = holmvik::CreateBlobList(u"locations_list");
    return 0;
  });
}

// Two failure codes: 1 for a null argument or when no path list exists, 0xFFFFFFFF when the path
// is too long, the node cannot be inserted or something throws. A list exists only after
// rkAPI_SetScanOptions has made one, so that call comes first.
RKAPI uint32_t rkAPI_AddFileScanPath(RK_SCANNER handle, const rk_char* path) {
  return Guarded<uint32_t>(0xFFFFFFFFu, [handle, path]() -> uint32_t {
    platform::ScopedLock api(ApiLock);
    CRkScanner* scanner = ToScanner(handle);
    if (!scanner || !path) return 1;
    platform::ScopedLock lock(scanner->ScannerLock);
    if (!scanner->locationsList) return 1;
    std::size_t length = holmvik::Utf16Length(Text(path));
    // Blob sizes are 32-bit: a longer path cannot be stored, rather than stored cut short.
    if (length >= static_cast<std::size_t>(INT32_MAX) / sizeof(char16_t)) return 0xFFFFFFFFu;
    // The stored size counts the terminating zero: a path of 3 units takes (3 + 1) * 2 = 8 bytes.
    // The longest length let through, 1073741822, gives 2147483646, which still fits in int32_t.
    auto bytes = static_cast<int32_t>((length + 1) * sizeof(char16_t));
    holmvik::BlobNode* node = holmvik::InsertBlob(holmvik::GetLastBlobNode(scanner->locationsList), path, bytes);
    return node ? 0u : 0xFFFFFFFFu;
  });
}

RKAPI uint32_t rkAPI_StartScan(RK_SCANNER handle) {
  return Guarded<uint32_t>(1, [handle]() -> uint32_t {
    CRkScanner* scanner = ToScanner(handle);
    if (!scanner) return 1;
    platform::ScopedLock lock(scanner->ScannerLock);
    uint32_t options = scanner->GetScanOptions();
    // With neither scan selected there is nothing to start, and that is reported as failure.
    if (!(options & (RK_SCAN_FILES | RK_SCAN_PROCESSES))) return 1;
    uint32_t result = 0;
    // -1 (already running) still counts as started; -2 means the threads could not be made.
    if ((options & RK_SCAN_PROCESSES) && scanner->StartScanProcess() == -2) result = 1;
    // Tried even when the process scan could not start, so a result of 1 can still leave one of
    // the two scans running.
    if ((options & RK_SCAN_FILES) && scanner->StartScanFiles() == -2) result = 1;
    return result;
  });
}

// The scanner's PauseScan is called both to pause and to resume, so IsPaused is checked first and
// a repeated request changes nothing. Only the value 1 pauses; 0, 2 or -1 all resume.
RKAPI uint32_t rkAPI_PauseScan(RK_SCANNER handle, int32_t pause) {
  return Guarded<uint32_t>(1, [handle, pause]() -> uint32_t {
    CRkScanner* scanner = ToScanner(handle);
    if (!scanner) return 1;
    platform::ScopedLock lock(scanner->ScannerLock);
    if (pause == 1) {
      if (scanner->IsPaused() == 0) scanner->PauseScan();
    } else if (scanner->IsPaused() != 0) {
      scanner->PauseScan();
    }
    return 0;
  });
}

RKAPI uint32_t rkAPI_StopScan(RK_SCANNER handle) {
  return Guarded<uint32_t>(1, [handle]() -> uint32_t {
    CRkScanner* scanner = ToScanner(handle);
    if (!scanner) return 1;
    platform::ScopedLock lock(scanner->ScannerLock);
    return static_cast<uint32_t>(scanner->StopScan());
  });
}

// Later calls get only the scanner back from this handle, so the position of the walk is not kept
// in the handle itself.
RKAPI RK_FIND_HANDLE rkAPI_GetHandleToHiddenFileList(RK_SCANNER handle) {
  return Guarded<RK_FIND_HANDLE>(nullptr, [handle]() -> RK_FIND_HANDLE {
    CRkScanner* scanner = ToScanner(handle);
    if (!scanner) return nullptr;
    platform::ScopedLock lock(scanner->ScannerLock);
    return holmvik::StartHiddenFileWalk(*scanner);
  });
}

RKAPI RK_FIND_HANDLE rkAPI_GetHandleToHiddenProcessList(RK_SCANNER handle) {
  return Guarded<RK_FIND_HANDLE>(nullptr, [handle]() -> RK_FIND_HANDLE {
    CRkScanner* scanner = ToScanner(handle);
    if (!scanner) return nullptr;
    platform::ScopedLock lock(scanner->ScannerLock);
    return holmvik::StartHiddenProcessWalk(*scanner);
  });
}

// Takes the handle by address so that it can be set to null once the walk is over. A further call
// with that null handle then returns RK_NEXT_END without reaching a scanner.
RKAPI uint32_t rkAPI_GetNextHiddenFile(RK_FIND_HANDLE* handle, HiddenFileEntry* entry) {
  return Guarded<uint32_t>(RK_NEXT_END, [handle, entry]() -> uint32_t {
    if (!handle || !*handle) return RK_NEXT_END;
    CRkScanner* scanner = ToScanner(*handle);
    uint32_t result;
    {
      platform::ScopedLock lock(scanner->ScannerLock);
      result = holmvik::NextHiddenFile(*scanner, entry);
    }
    if (holmvik::IsHiddenFileWalkOver(*scanner)) *handle = nullptr;
    return result;
  });
}

RKAPI uint32_t rkAPI_GetNextHiddenProcess(RK_FIND_HANDLE* handle, HiddenProcessEntry* entry) {
  return Guarded<uint32_t>(RK_NEXT_END, [handle, entry]() -> uint32_t {
    if (!handle || !*handle) return RK_NEXT_END;
    CRkScanner* scanner = ToScanner(*handle);
    uint32_t result;
    {
      platform::ScopedLock lock(scanner->ScannerLock);
      result = holmvik::NextHiddenProcess(*scanner, entry);
    }
    if (holmvik::IsHiddenProcessWalkOver(*scanner)) *handle = nullptr;
    return result;
  });
}

// A find handle owns nothing that needs freeing, so this only reports whether it was null. The
// scanner behind it stays alive until rkAPI_UninitScanEngines.
RKAPI uint32_t rkAPI_CloseFindHandle(RK_FIND_HANDLE handle) { return handle ? 0u : 1u; }

RKAPI void rkAPI_GetStatistics(RK_SCANNER handle, ScanStatistics* statistics) {
  GuardedVoid([handle, statistics] {
    CRkScanner* scanner = ToScanner(handle);
    // With either argument null, the host's structure is left as it was.
    if (!scanner || !statistics) return;
    platform::ScopedLock lock(scanner->ScannerLock);
    scanner->FillStatistics(statistics);
  });
}

RKAPI uint32_t rkAPI_GetFileScanStatus(RK_SCANNER handle) {
  return Guarded<uint32_t>(RK_STATE_INVALID, [handle]() -> uint32_t {
    CRkScanner* scanner = ToScanner(handle);
    if (!scanner) return RK_STATE_INVALID;
    platform::ScopedLock lock(scanner->ScannerLock);
    return static_cast<uint32_t>(scanner->GetFileScanState());
  });
}

RKAPI uint32_t rkAPI_GetProcessScanStatus(RK_SCANNER handle) {
  return Guarded<uint32_t>(RK_STATE_INVALID, [handle]() -> uint32_t {
    CRkScanner* scanner = ToScanner(handle);
    if (!scanner) return RK_STATE_INVALID;
    platform::ScopedLock lock(scanner->ScannerLock);
    return static_cast<uint32_t>(scanner->GetProcessScanState());
  });
}

// A null handle or an exception gives 1, so a host that polls until the result is non-zero does
// not loop forever.
RKAPI uint32_t rkAPI_IsScanFinished(RK_SCANNER handle) {
  return Guarded<uint32_t>(1, [handle]() -> uint32_t {
    CRkScanner* scanner = ToScanner(handle);
    if (!scanner) return 1;
    platform::ScopedLock lock(scanner->ScannerLock);
    return scanner->IsScanFinished();
  });
}

// Success is 1 and failure 0 here, the reverse of exports such as rkAPI_StopScan's neighbours that
// return 0 when all went well.
RKAPI uint32_t rkAPI_RenameFile(RK_SCANNER handle, const rk_char* path) {
  return Guarded<uint32_t>(0, [handle, path]() -> uint32_t {
    CRkScanner* scanner = ToScanner(handle);
    if (!scanner || !path) return 0;
    platform::ScopedLock lock(scanner->ScannerLock);
    return scanner->RenameFile(Text(path), 0) == 1 ? 1u : 0u;
  });
}

RKAPI uint32_t rkAPI_InitAPI(void) { return 1; }

RKAPI void rkAPI_UninitAPI(void) {}

RKAPI uint32_t rkAPI_SetExcludeOpt(RK_SCANNER handle, uint32_t operation, const rk_char* value, void* reserved) {
  return Guarded<uint32_t>(RK_EXCL_RESULT_FAILED, [=]() -> uint32_t {
    CRkScanner* scanner = ToScanner(handle);
    if (!scanner) return RK_EXCL_RESULT_NO_SCANNER;
    platform::ScopedLock lock(scanner->ScannerLock);
    // The low byte must be non-zero: 0x100 is rejected, 0x101 goes on. The whole value is passed
    // along, so the higher bits still reach RunExcludeOperation.
    if (!(operation & 0xFFu)) return RK_EXCL_RESULT_BAD_ARGUMENT;
    return holmvik::RunExcludeOperation(scanner->exclusions, operation, Text(value));
  });
}

}  // extern "C"
