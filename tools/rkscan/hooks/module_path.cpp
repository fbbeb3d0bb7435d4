#include "module_path.h"

#include <algorithm>

namespace rkscan::hooks {
namespace {

char16_t Fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool SameFolded(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return Fold(x) == Fold(y); });
}

bool StartsWithFolded(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && SameFolded(text.substr(0, prefix.size()), prefix);
}

bool IsDriveLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// "CON", "NUL", "COM1"... name a device in any folder, with any extension, spaces before it
// ignored. The superscript digits count as digits for COM and LPT.
bool IsDeviceName(std::u16string_view name) {
  std::u16string_view stem = name.substr(0, std::min(name.find(u'.'), name.size()));
  while (!stem.empty() && stem.back() == u' ') stem.remove_suffix(1);
  for (const char16_t* device : {u"con", u"prn", u"aux", u"nul", u"conin$", u"conout$", u"clock$"}) {
    if (SameFolded(stem, device)) return true;
  }
  if (stem.size() != 4 || !(StartsWithFolded(stem, u"com") || StartsWithFolded(stem, u"lpt"))) return false;
  const char16_t digit = stem[3];
  return (digit >= u'0' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' || digit == u'\u00B3';
}

bool IsPlainName(std::u16string_view name) {
  if (name.empty() || name.size() > 255 || name == u"." || name == u"..") return false;
  if (name.back() == u'.' || name.back() == u' ') return false;
  for (char16_t c : name) {
    if (c < 0x20 || c == 0x7F) return false;
    if (std::u16string_view(u"\\/:*?\"<>|").find(c) != std::u16string_view::npos) return false;
  }
  return !IsDeviceName(name);
}

}  // namespace

std::u16string DrivePathOfKernelName(std::u16string_view name, const std::vector<DriveDevice>& devices) {
  // "\??\C:\rest"
  if (name.size() > 7 && name.substr(0, 4) == u"\\??\\" && IsDriveLetter(name[4]) && name[5] == u':' && name[6] == u'\\') {
    return std::u16string(name.substr(4));
  }
  // The longest device that is a whole prefix: "\Device\HarddiskVolume1" is not one of "...Volume12".
  const DriveDevice* best = nullptr;
  for (const DriveDevice& entry : devices) {
    const std::u16string& device = entry.device;
    if (device.size() < 2 || device[0] != u'\\' || device.back() == u'\\') continue;
    if (entry.drive.size() != 2 || !IsDriveLetter(entry.drive[0]) || entry.drive[1] != u':') continue;
    if (name.size() > device.size() + 1 && name[device.size()] == u'\\' && StartsWithFolded(name, device) &&
        (!best || device.size() > best->device.size())) {
      best = &entry;
    }
  }
  return best ? best->drive + std::u16string(name.substr(best->device.size())) : std::u16string();
}

bool IsPlainFileInFolder(std::u16string_view path, std::u16string_view folder) {
  if (folder.size() < 3 || !IsDriveLetter(folder[0]) || folder[1] != u':' || folder[2] != u'\\' || folder.back() == u'\\') {
    return false;
  }
  if (path.size() <= folder.size() + 1 || path[folder.size()] != u'\\' || !StartsWithFolded(path, folder)) return false;
  return IsPlainName(path.substr(folder.size() + 1));
}

}  // namespace rkscan::hooks
