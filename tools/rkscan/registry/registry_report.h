#pragma once
// The registry and service sections of rkscan's two report forms.
#include <string>

#include "json_writer.h"
#include "registry_types.h"

namespace rkscan {

// Nothing for a scan that was not selected.
void AppendRegistryReadable(const RegistryScan& scan, std::string* out);
void AppendServicesReadable(const ServiceScan& scan, std::string* out);

// Members "registryScan" and "hiddenRegistry"; "serviceScan" and "hiddenServices".
void WriteRegistryJson(const RegistryScan& scan, JsonWriter& json);
void WriteServicesJson(const ServiceScan& scan, JsonWriter& json);

// Found by each, listed or only counted.
uint64_t HiddenRegistryCount(const RegistryScan& scan);
uint64_t HiddenServiceCount(const ServiceScan& scan);

// Whether the view ran to its end (true when not selected).
bool ViewFinished(ViewState state);
// The state's name, as every report form writes it.
const char* ViewStateName(ViewState state);

}  // namespace rkscan
