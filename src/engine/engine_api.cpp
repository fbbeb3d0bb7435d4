#include "engine/engine_api.h"

namespace holmvik {

EngineApiTable EngineApi = {};

}  // namespace holmvik
