/*
 * Hands the process's arguments to ZorvoMain and returns its exit code.
 */
#include "host/zorvo.h"

int main(int argc, char** argv) { return ZorvoMain(argc, argv); }
