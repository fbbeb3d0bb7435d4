#include "engine_views_windows.h"

#include <windows.h>

#include "holmvik/engine_views.h"

namespace rkscan {

void ReadEngineViews(EngineViews* views) {
  *views = EngineViews();
  // The library loaded the engine from its own folder; this finds that module, never loads one.
  HMODULE engine = GetModuleHandleW(L"morvex.dll");
  if (!engine) return;
  auto read = reinterpret_cast<MorvexScanViewsFn>(reinterpret_cast<void*>(GetProcAddress(engine, MORVEX_EXPORT_SCAN_VIEWS)));
  if (!read) return;
  MorvexViews record{};
  record.Size = sizeof record;
  if (read(&record) < 0 || record.Scan == 0) return;
  views->reported = true;
  views->elevated = record.Elevated != 0;
  views->cleanCalls = record.CleanCalls;
  views->cleanCallsReason = record.CleanCallsReason;
  views->processCalls = record.ProcessCalls;
  for (uint32_t i = 0; i < record.DriveCount && i < 26; ++i) {
    const MorvexDriveViews& drive = record.Drives[i];
    DriveViews out;
    out.drive = static_cast<char16_t>(drive.Drive);
    out.rawState = drive.RawState;
    out.rawStatus = drive.RawStatus;
    out.ntfs = drive.Ntfs != 0;
    out.rawFolders = drive.RawFolders;
    out.nativeFolders = drive.NativeFolders;
    out.unresolvedFolders = drive.UnresolvedFolders;
    views->drives.push_back(out);
  }
}

}  // namespace rkscan
