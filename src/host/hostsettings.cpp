#include "host/hostsettings.h"

#include "base/heap.h"
#include "base/moniker.h"

HostSettings gHostSettings;

void HostSettingsSetDefaults(HostSettings* s) {
  *s = HostSettings{};
  s->SerializeMode = SerializeModeMsgPack;
  s->StrictMode = true;
  s->MemoryLimitMiB = 128;
  s->DbPoolTimeout = -1;
  s->DbPoolMaxCount = -1;
}

void HostSettingsFree(HostSettings* settings) {
  MemoryFree(ProcessHeap(), 0, settings->ScriptPath);
  MemoryFree(ProcessHeap(), 0, settings->FirstArgumentScriptPath);
  if (settings->AppRoot) MonikerDestroy(settings->AppRoot);
  settings->ScriptPath = settings->FirstArgumentScriptPath = nullptr;
  settings->AppRoot = nullptr;
}
