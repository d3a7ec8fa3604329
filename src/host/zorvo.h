// Program entry: the whole program behind main().
#pragma once

int ZorvoMain(int argc, char** argv);
