/*
 * Keeps values in a list ordered by use, with an index from native path to list node and a running
 * total of the costs held. A lookup finds the node by path, compares a new stat with the stored
 * identity, then hands out a counted value; a mismatch drops the entry, so the caller can parse
 * again and store. Removal goes through Drop, which keeps list, index and total in step. The
 * globals carry no lock, so calls must not overlap.
 */
#include "template/templatecache.h"

#include <sys/stat.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <unordered_map>

namespace {

struct Identity {
  dev_t device;
  ino_t inode;
  int64_t modified, modifiedNs, changed, changedNs;
  off_t size;
  bool operator==(const Identity& o) const {
    return device == o.device && inode == o.inode && modified == o.modified && modifiedNs == o.modifiedNs &&
           changed == o.changed && changedNs == o.changedNs && size == o.size;
  }
};

struct Entry {
  std::string path;
  Identity identity;
  void* value;
  const TemplateCacheValueOps* ops;
  size_t cost;
};

std::list<Entry> gEntries;  // most recently used first
std::unordered_map<std::string, std::list<Entry>::iterator> gIndex;
size_t gCost = 0;
uint64_t gHits = 0;

// The environment is read on each call; switching the cache off hides stored entries but does not
// release them.
bool CacheOff() {
  const char* setting = getenv("ZORVO_SCRIPTCACHE");
  return setting && (strcasecmp(setting, "off") == 0 || strcmp(setting, "0") == 0);
}

bool IdentityOf(const std::string& path, Identity* id) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *id = Identity{st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec,
                 st.st_size};
  return true;
}

// The list node is erased last because the cost, value and path used before that are read from it.
void Drop(std::list<Entry>::iterator it) {
  gCost -= it->cost;
  it->ops->release(it->value);
  gIndex.erase(it->path);
  gEntries.erase(it);
}

}  // namespace

bool TemplateCacheIsOff() { return CacheOff(); }

ResultCode TemplateCacheLookup(const Moniker* file, void** value) {
  *value = nullptr;
  if (CacheOff()) return ResultFalse;
  std::string path;
  if (Failed(MonikerNativePathUtf8(&path, file))) return ResultFalse;
  try {
    auto found = gIndex.find(path);
    if (found == gIndex.end()) return ResultFalse;
    Identity now;
    if (!IdentityOf(path, &now) || !(now == found->second->identity)) {
      Drop(found->second);
      return ResultFalse;
    }
    // Splicing relinks the node without copying it, so the iterator held in gIndex stays valid.
    gEntries.splice(gEntries.begin(), gEntries, found->second);
    Entry& e = gEntries.front();
    // This reference is the caller's own, so a later Drop releases only the cache's.
    e.ops->addRef(e.value);
    *value = e.value;
    gHits++;
    return ResultOk;
  } catch (...) {
    return ResultFalse;
  }
}

void TemplateCacheStore(const Moniker* file, void* value, size_t cost, const TemplateCacheValueOps* ops) {
  // A cost within the cap guarantees that evicting entries can make room, at the latest when the
  // list is empty.
  if (CacheOff() || cost > TemplateCacheCapBytes) return;
  std::string path;
  if (Failed(MonikerNativePathUtf8(&path, file))) return;
  Identity id;
  if (!IdentityOf(path, &id)) return;
  try {
    auto found = gIndex.find(path);
    if (found != gIndex.end()) Drop(found->second);
    while (!gEntries.empty() && gCost + cost > TemplateCacheCapBytes) Drop(std::prev(gEntries.end()));
    gEntries.push_front(Entry{path, id, value, ops, cost});
    gIndex[path] = gEntries.begin();
    ops->addRef(value);
    gCost += cost;
  } catch (...) {
  }
}

uint64_t TemplateCacheHits() { return gHits; }

void TemplateCacheClear() {
  while (!gEntries.empty()) Drop(gEntries.begin());
}
