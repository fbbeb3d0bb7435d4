#pragma once
// Engine start-up and shutdown for one scanner, under ApiLock: the work behind
// CRkScanner::InitEngine and CRkScanner::UninitEngine.
#include <cstdint>

namespace holmvik {

// The context that ArkInitialize gave, kept with the process-wide engine state: whichever
// scanner is the last to go hands it to ArkUninitialize, also when the scanner that
// initialised the engine went first. 0 while the engine is not initialised.
extern uint32_t sharedEngineContext;

// Starts the filter driver and takes a reference to the engine; the first reference also
// initialises the engine (writing `scannerContext`), takes its table and fixes the system
// paths. 0, or 1114 (library or export missing), 1627 (ArkInitialize failed) or 31 (a null
// table entry), in which case no reference is kept.
uint32_t StartEngine(uint32_t& scannerContext);

// Shuts the engine down when the caller holds the last reference: ArkUninitialize with the
// shared context, after which both contexts are 0. The reference itself stays; drop it
// with UnloadEngineLibrary.
void ShutDownEngineIfLast(uint32_t& scannerContext);

}  // namespace holmvik
