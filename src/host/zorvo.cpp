#include "host/zorvo.h"

#include <cstdio>

// Placeholder entry until the worker loop lands.
int ZorvoMain(int argc, char** argv) {
  (void)argc;
  (void)argv;
  return 0;
}
