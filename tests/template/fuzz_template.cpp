// libFuzzer wrapper of the template fuzz entry point; not part of the build:
//   clang++-14 -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc -Itests -Ibuild/generated \
//     tests/template/fuzz_template.cpp src/template/*.cpp src/base/*.cpp src/base/streams/*.cpp ...
#include "template/templatefuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return templatefuzz::FuzzOne(data, size);
}
