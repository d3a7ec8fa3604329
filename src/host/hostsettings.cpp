#include "host/hostsettings.h"

#include "base/heap.h"

HostSettings gHostSettings;

void HostSettingsSetDefaults(HostSettings* s) {
  *s = HostSettings{};
  s->SerializeMode = SerializeModeMsgPack;
  s->StrictMode = true;
  s->MemoryLimitMiB = 128;
  s->DbPoolTimeout = -1;
  s->DbPoolMaxCount = -1;
}
