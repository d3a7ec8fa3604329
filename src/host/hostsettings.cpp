#include "host/hostsettings.h"

#include <cstdint>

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

// Decimal integer with blanks around and an optional '-'. Saturates instead
// of wrapping, so a huge number can never come out as a small one.
bool HostParseInt64(const char16_t* text, int64_t* value) {
  if (!text) return false;
  const char16_t* p = text;
  while (*p == u' ' || *p == u'\t') p++;
  bool negative = *p == u'-';
  if (negative) p++;
  if (*p < u'0' || *p > u'9') return false;
  int64_t v = 0;
  for (; *p >= u'0' && *p <= u'9'; p++) {
    if (v < (INT64_MAX - 9) / 10) v = v * 10 + (*p - u'0');
    else v = INT64_MAX / 2;
  }
  while (*p == u' ' || *p == u'\t') p++;
  if (*p) return false;
  *value = negative ? -v : v;
  return true;
}
