#pragma once
// The engine's report of the views its scan used, read through its own export.
#include "report.h"

namespace rkscan {

// Fills `views` from the loaded engine's MorvexScanViews; leaves it unreported for an engine
// without that export. Call while the scanner still holds the engine.
void ReadEngineViews(EngineViews* views);

}  // namespace rkscan
