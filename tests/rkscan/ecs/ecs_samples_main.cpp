// Writes the ECS lines of every sample outcome to the file named by its argument, byte for
// byte, for the schema test.
#include <cstdio>
#include <string>

#include "ecs_samples.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: rkscan_ecs_samples OUTPUT\n");
    return 2;
  }
  std::string lines;
  for (const auto& sample : rkscan::testing::EcsSamples()) lines += rkscan::FormatEcs(sample.outcome, rkscan::testing::SampleContext());
  std::FILE* file = std::fopen(argv[1], "wb");
  if (!file) return 2;
  const bool written = std::fwrite(lines.data(), 1, lines.size(), file) == lines.size();
  return std::fclose(file) == 0 && written ? 0 : 2;
}
