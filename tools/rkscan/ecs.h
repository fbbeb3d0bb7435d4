#pragma once
// The scan as Elastic Common Schema events, one JSON object per line (NDJSON): one alert per
// finding, one event per process the hook scan could not read, and one summary event of the
// scan last, for collectors that read files line by line.
// Pure, so that every kind of event is tested on every build.
#include <cstdint>
#include <string>

#include "report.h"

namespace rkscan {

// The ECS release whose fields the events use.
inline constexpr const char* kEcsVersion = "8.11.0";

// What the events say about where and when the scan ran.
struct EcsContext {
  std::u16string hostName;  // the machine's name, in the lower case ECS recommends
  int64_t startMs = 0;      // scan start and end, milliseconds since 1970 (UTC)
  int64_t endMs = 0;
  std::string scanId;       // shared by every event of one run, so a collector can group them
};

// "2027-01-02T07:56:58.123Z": RFC 3339 in UTC with milliseconds.
std::string FormatTimestamp(int64_t unixMs);

// Every event of the scan, each line ending in "\n" alone; UTF-8, control characters and
// lone surrogates escaped, so that no name can break or end a line.
std::string FormatEcs(const ScanOutcome& outcome, const EcsContext& context);

}  // namespace rkscan
