// The native registry records rkscan reads (subkey and value names, value data, key counts)
// from arbitrary bytes, as a hostile or broken answer of the calls would fill them. Checked
// beyond the sanitizers: what a parser gives back lies inside the bytes it was given, and a
// value's text never exceeds the units asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "registry/registry_records.h"

using namespace rkscan::registry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const uint8_t selector = data[0];
  const std::size_t maxUnits = data[1];
  // An exact copy, so that reads past the record are seen by the address checks.
  const std::vector<uint8_t> record(data + 2, data + size);
  const uint8_t* bytes = record.empty() ? nullptr : record.data();
  const std::size_t filled = record.size();

  std::u16string name;
  uint32_t type = 0;
  switch (selector % 4) {
    case 0:
      if (ParseKeyBasic(bytes, filled, &name) && 16 + name.size() * 2 > filled) std::abort();
      break;
    case 1:
      if (ParseValueBasic(bytes, filled, &type, &name) && 12 + name.size() * 2 > filled) std::abort();
      break;
    case 2: {
      ValueData value;
      if (!ParseValuePartial(bytes, filled, &value)) break;
      if (value.offset + value.present > filled || value.present > value.size) std::abort();
      const std::u16string text = ValueDataText(value.type, bytes + value.offset, value.present, maxUnits);
      if (text.size() > maxUnits) std::abort();
      (void)ValueTypeName(value.type);
      break;
    }
    case 3: {
      uint32_t subkeys = 0, values = 0;
      (void)ParseKeyCounts(bytes, filled, &subkeys, &values);
      break;
    }
  }
  return 0;
}
