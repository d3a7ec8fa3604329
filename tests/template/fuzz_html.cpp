// libFuzzer target (not part of the CI build; see README).
#include "template/htmlfuzzentry.h"
