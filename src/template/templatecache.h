// The per-worker cache of parsed template files. An entry is found by the
// file's path and checked against its identity (device, inode, modification
// and change times to the nanosecond, size) with one stat; a changed or
// replaced file misses. The cache lives in native memory, apart from the
// script engine's heap; its total cost is capped and the least recently used
// entries go first. Values are counted by their owner through the two hooks.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/moniker.h"
#include "base/result.h"

struct TemplateCacheValueOps {
  void (*addRef)(void* value);
  void (*release)(void* value);
};

// 0 with a new reference to the stored value, 1 on a miss (or when the
// cache is off: ZORVO_SCRIPTCACHE "off" or "0").
ResultCode TemplateCacheLookup(const Moniker* file, void** value);
// Stores value (taking a reference) for the file as it is now; cost is an
// estimate of the bytes it holds. Nothing happens when the cache is off,
// the file cannot be queried or the cost exceeds the cap.
void TemplateCacheStore(const Moniker* file, void* value, size_t cost, const TemplateCacheValueOps* ops);
uint64_t TemplateCacheHits();
// ZORVO_SCRIPTCACHE is "off" or "0": the other parse caches of templates
// (data files) stay off too.
bool TemplateCacheIsOff();
void TemplateCacheClear();

constexpr size_t TemplateCacheCapBytes = 32u * 1024u * 1024u;
