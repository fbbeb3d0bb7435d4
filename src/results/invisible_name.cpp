// Invisible names: which of the engine's two builders serves a path.
#include "results/invisible_name.h"

#include "diag/log.h"
#include "engine/engine_api.h"
#include "scanner/scanner.h"
#include "util/utf16.h"

namespace holmvik {
namespace {

constexpr const char16_t* kPrefix = u"[HOLMVIK] :: CRkScanner::BuildInvisibleNameEx() - ";

// On every return `*name` is either null or a name the caller must free, because it is cleared
// before the builder is checked.
int32_t Build(BuildInvisibleNameFn builder, const char16_t* path, char16_t** name) {
  *name = nullptr;
  if (!builder) return kInvisibleNameBadArgument;
  rk_char* built = nullptr;
  int32_t status = builder(reinterpret_cast<const rk_char*>(path), &built);
  *name = reinterpret_cast<char16_t*>(built);
  return status;
}

}  // namespace

// RenameFile calls this directly, so a move uses the ordinary form even for a path listed in
// portNameFiles.
int32_t EngineBuildInvisibleName(const char16_t* path, char16_t** name) {
  return Build(EngineApi.BuildInvisibleName, path, name);
}

int32_t EngineBuildInvisibleNamePort(const char16_t* path, char16_t** name) {
  return Build(EngineApi.BuildInvisibleNamePort, path, name);
}

void EngineFreeInvisibleName(char16_t* name) {
  FreeInvisibleNameFn release = EngineApi.FreeInvisibleName;
  if (name && release) release(reinterpret_cast<rk_char*>(name));
}

// Picks the port builder for paths that OnHiddenFilesFound recorded under RK_DETECTION_PORT_NAME,
// and the ordinary one otherwise. The lookup needs the full path, folder and name, as stored
// there.
int32_t CRkScanner::BuildInvisibleNameEx(const char16_t* path, char16_t** name) {
  if (!name) return kInvisibleNameBadArgument;
  *name = nullptr;
  if (!path) return kInvisibleNameBadArgument;
  bool reportedWithPortName;
  {
    // The file scan adds to portNameFiles while it runs.
    platform::ScopedLock guard(resultListLock);
    reportedWithPortName = portNameFiles.Contains(path);
  }
  // The answer was copied out so that resultListLock is already released here, and the scan thread
  // need not wait for logging or the engine.
  if (reportedWithPortName) {
    diag::LogMessage(kPrefix, u"Using BuildInvisibleNamePort for file '%s'", path);
    return EngineBuildInvisibleNamePort(path, name);
  }
  return EngineBuildInvisibleName(path, name);
}

}  // namespace holmvik
