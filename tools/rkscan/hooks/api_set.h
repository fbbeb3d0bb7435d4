#pragma once
// The API set schema through which the loader maps names such as
// "api-ms-win-core-file-l1-1-0.dll" to the module that implements them: the version 6 layout
// that Windows 10 and later, and Wine, map into every process (its environment block points to
// it). Parsed as hostile input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rkscan::hooks {

class ApiSetSchema {
 public:
  // False, leaving the schema empty, for another version or a damaged one.
  bool Parse(const uint8_t* bytes, std::size_t size);
  bool Empty() const { return entries_.empty(); }

  // The host module's file name for the API set `name` (any case, ".dll" or not) when
  // `importer` (a file name) imports it; empty when the schema has no host for it. As the
  // loader does, the version after the name's last hyphen is not compared.
  std::u16string Host(std::u16string_view name, std::u16string_view importer) const;

 private:
  struct Entry {
    std::u16string name;  // lower case, up to the last hyphen
    std::u16string defaultHost;
    std::vector<std::pair<std::u16string, std::u16string>> exceptions;  // importer, host
  };
  std::vector<Entry> entries_;
};

}  // namespace rkscan::hooks
