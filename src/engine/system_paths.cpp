#include "engine/system_paths.h"

namespace holmvik {

char16_t System32Path[kSystemPathUnits] = {};
char16_t DriversPath[kSystemPathUnits] = {};
char16_t SystemDriveLower = u'c';
char16_t SystemDriveUpper = u'C';

}  // namespace holmvik
