// Interim: no exclusions until the exclusion sets land.
#include "options/exclusions.h"

namespace holmvik {

uint32_t RunExcludeOperation(ExclusionSets&, uint32_t, const char16_t*) { return 87; }
bool IsPathExcluded(ExclusionSets&, const char16_t*) { return false; }
bool IsExtensionExcluded(ExclusionSets&, const char16_t*) { return false; }
char16_t* FoldCase(const char16_t*, std::size_t) { return nullptr; }

}  // namespace holmvik
