#include "service_compare.h"

#include <algorithm>
#include <utility>

namespace rkscan::registry {
namespace {

char16_t FoldAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

std::u16string Folded(std::u16string_view text) {
  std::u16string folded(text);
  for (char16_t& c : folded) c = FoldAscii(c);
  return folded;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

bool StartsNoCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

std::vector<std::u16string> FoldedSorted(const std::vector<std::u16string>& names) {
  std::vector<std::u16string> folded;
  folded.reserve(names.size());
  for (const std::u16string& name : names) folded.push_back(Folded(name));
  std::sort(folded.begin(), folded.end());
  return folded;
}

bool Listed(const std::vector<std::u16string>& foldedSorted, std::u16string_view name) {
  // A key name with a NUL never equals one of the manager's C strings.
  return std::binary_search(foldedSorted.begin(), foldedSorted.end(), Folded(name));
}

// "%name%" replaced by `value` wherever it stands, without regard to case.
std::u16string ReplaceVariable(std::u16string text, std::u16string_view variable, std::u16string_view value) {
  for (std::size_t at = 0; at + variable.size() <= text.size();) {
    if (EqualNoCase(std::u16string_view(text).substr(at, variable.size()), variable)) {
      text.replace(at, variable.size(), value);
      at += value.size();
    } else {
      ++at;
    }
  }
  return text;
}

// The program part of a command line: the quoted part, or up to the first blank after a
// name that ends in .exe or .sys, or all of it.
std::u16string_view ProgramPart(std::u16string_view line) {
  while (!line.empty() && (line.front() == u' ' || line.front() == u'\t')) line.remove_prefix(1);
  if (!line.empty() && line.front() == u'"') {
    line.remove_prefix(1);
    return line.substr(0, line.find(u'"'));
  }
  for (std::u16string_view ending : {std::u16string_view(u".exe"), std::u16string_view(u".sys")}) {
    for (std::size_t at = 0; at + ending.size() <= line.size(); ++at) {
      if (!EqualNoCase(line.substr(at, ending.size()), ending)) continue;
      const std::size_t end = at + ending.size();
      if (end == line.size() || line[end] == u' ' || line[end] == u'\t') return line.substr(0, end);
    }
  }
  while (!line.empty() && (line.back() == u' ' || line.back() == u'\t')) line.remove_suffix(1);
  return line;
}

std::u16string_view FileNameOf(std::u16string_view path) {
  const std::size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void CompareServices(ServiceViews& views, std::size_t maxListed, ServiceScan* scan) {
  std::vector<ServiceKey> keys;
  std::vector<std::u16string> listed;
  std::string error;
  if (!views.ListManager(&listed, &error)) {
    scan->state = ViewState::Unavailable;
    scan->reason = "the service control manager could not be asked: " + error;
    return;
  }
  if (!views.ListServiceKeys(&keys, &error)) {
    scan->state = ViewState::Unavailable;
    scan->reason = "the Services key could not be read natively: " + error;
    return;
  }
  scan->state = ViewState::Done;
  scan->serviceKeys = keys.size();
  scan->servicesListed = listed.size();
  std::vector<std::u16string> sorted = FoldedSorted(listed);
  std::vector<ServiceKey> candidates;
  for (ServiceKey& key : keys) {
    if (!Listed(sorted, key.name)) candidates.push_back(std::move(key));
  }
  if (candidates.empty()) return;
  // Created or deleted between the two views: re-read, ask the manager again, re-read.
  std::vector<ServiceKey> present;
  for (ServiceKey& key : candidates) {
    ServiceKey fresh;
    if (views.ReadServiceKey(key.name, &fresh)) present.push_back(std::move(fresh));
  }
  if (present.empty()) return;
  std::vector<std::u16string> again;
  if (!views.ListManager(&again, &error)) return;
  sorted = FoldedSorted(again);
  for (const ServiceKey& key : present) {
    ServiceKey last;
    if (Listed(sorted, key.name) || !views.ReadServiceKey(key.name, &last)) continue;
    if (scan->hidden.size() >= maxListed) {
      ++scan->hiddenNotListed;
      continue;
    }
    HiddenService service;
    service.name = last.name;
    service.imagePath = last.imagePath;
    service.displayName = last.displayName;
    service.type = last.type;
    scan->hidden.push_back(std::move(service));
  }
}

std::u16string ImageFileOf(std::u16string_view imagePath, std::u16string_view windowsFolder) {
  std::u16string folder(windowsFolder);
  while (!folder.empty() && folder.back() == u'\\') folder.pop_back();
  std::u16string line = ReplaceVariable(std::u16string(imagePath), u"%SystemRoot%", folder);
  line = ReplaceVariable(std::move(line), u"%windir%", folder);
  std::u16string path(ProgramPart(line));
  for (std::u16string_view prefix : {std::u16string_view(u"\\??\\"), std::u16string_view(u"\\\\?\\")}) {
    if (StartsNoCase(path, prefix)) path.erase(0, prefix.size());
  }
  if (StartsNoCase(path, u"\\SystemRoot\\")) {
    path = folder + path.substr(11);
  } else if (!path.empty() && !(path.size() >= 2 && path[1] == u':') && !StartsNoCase(path, u"\\\\")) {
    // No drive: the kernel takes such a driver path below the Windows folder.
    while (!path.empty() && path.front() == u'\\') path.erase(0, 1);
    if (!path.empty()) path = folder + u"\\" + path;
  }
  return path;
}

void LinkHiddenServices(std::u16string_view windowsFolder, const std::vector<HiddenFile>& files,
                        const std::vector<HiddenProcess>& processes, std::vector<HiddenService>* services) {
  for (HiddenService& service : *services) {
    service.imageFile = ImageFileOf(service.imagePath, windowsFolder);
    if (service.imageFile.empty()) continue;
    for (const HiddenFile& file : files) {
      if (EqualNoCase(file.path, service.imageFile)) {
        service.linkedHiddenFile = file.path;
        break;
      }
    }
    const std::u16string_view imageName = FileNameOf(service.imageFile);
    for (const HiddenProcess& process : processes) {
      if (EqualNoCase(ImageFileOf(process.detail, windowsFolder), service.imageFile) ||
          (process.detail.empty() && EqualNoCase(process.name, imageName))) {
        service.linkedToProcess = true;
        service.linkedProcessNumber = process.number;
        service.linkedProcessName = process.name;
        break;
      }
    }
  }
}

}  // namespace rkscan::registry
