#pragma once
// The service cross-view: the services the Services key holds (read natively) against those
// the service control manager lists. Portable, through an interface, like the registry walk.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "report.h"

namespace rkscan::registry {

struct ServiceKey {
  std::u16string name;
  std::u16string imagePath;
  std::u16string displayName;
  uint32_t type = 0;
};

class ServiceViews {
 public:
  virtual ~ServiceViews() = default;
  // The names the service control manager lists. False with the reason when it cannot be asked.
  virtual bool ListManager(std::vector<std::u16string>* names, std::string* error) = 0;
  // The subkeys of the Services key that have an image path and a service type, read natively.
  virtual bool ListServiceKeys(std::vector<ServiceKey>* keys, std::string* error) = 0;
  // One of them read again, fresh; false when it is gone or no longer a service.
  virtual bool ReadServiceKey(std::u16string_view name, ServiceKey* key) = 0;
};

// Fills `scan` (state included): a key the manager does not list is re-read, the manager asked
// again, the key read once more, and reported only if it held through all three. At most
// `maxListed` are listed, the rest counted.
void CompareServices(ServiceViews& views, std::size_t maxListed, ServiceScan* scan);

// The file an image path names, as a DOS path: quotes and arguments dropped, "\??\" and
// "\\?\" removed, "\SystemRoot\", "%SystemRoot%" and "%windir%" replaced by `windowsFolder`,
// and a path without a drive ("system32\drivers\x.sys") taken below it. Empty when nothing
// is left.
std::u16string ImageFileOf(std::u16string_view imagePath, std::u16string_view windowsFolder);

// Links each hidden service to a hidden file whose path is its image file, or a hidden
// process whose image (detail) is, or whose name is the image file's name (letters A to Z
// compared without case).
void LinkHiddenServices(std::u16string_view windowsFolder, const std::vector<HiddenFile>& files,
                        const std::vector<HiddenProcess>& processes, std::vector<HiddenService>* services);

}  // namespace rkscan::registry
