// libGeoIP, opened on first use: the functions the Geography object calls.
// Only the library's headers are used (for its types); nothing links
// against it, so a process that never places an address pays nothing and a
// machine without the library still starts.
#pragma once
#include <GeoIP.h>
#include <GeoIPCity.h>

#include "base/result.h"

struct GeoIPApi {
  GeoIP* (*open)(const char* filename, int flags);
  void (*close)(GeoIP* gi);
  int (*setCharset)(GeoIP* gi, int charset);
  unsigned char (*databaseEdition)(GeoIP* gi);
  GeoIPRecord* (*recordByAddr)(GeoIP* gi, const char* addr);
  void (*recordDelete)(GeoIPRecord* record);
  const char* (*countryCodeByAddr)(GeoIP* gi, const char* addr);
  char** (*rangeByIp)(GeoIP* gi, const char* addr);
  void (*rangeDelete)(char** range);
};

// Valid once GeoIPApiLoad has succeeded.
extern GeoIPApi gGeoIP;

// Loads the library once per process. ResultOk, or the loader's failure
// (logged once).
ResultCode GeoIPApiLoad();
