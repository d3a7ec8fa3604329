/*
 * Ties function pointers in gGeoIP to libGeoIP's exported names through a table that GeoIPApiLoad
 * hands to the dynamic loader.
 */
#include "base/geoipapi.h"

#include "base/dynlib.h"

// Static storage starts every pointer at null, so a call made before a successful load would go
// through a null pointer.
GeoIPApi gGeoIP;

namespace {

// A function added to GeoIPApi needs a row here too, or its pointer stays null.
const DynSymbol kGeoIPSymbols[] = {
    DYN_SYMBOL(gGeoIP, open, "GeoIP_open"),
    DYN_SYMBOL(gGeoIP, close, "GeoIP_delete"),
    DYN_SYMBOL(gGeoIP, setCharset, "GeoIP_set_charset"),
    DYN_SYMBOL(gGeoIP, databaseEdition, "GeoIP_database_edition"),
    DYN_SYMBOL(gGeoIP, recordByAddr, "GeoIP_record_by_addr"),
    DYN_SYMBOL(gGeoIP, recordDelete, "GeoIPRecord_delete"),
    DYN_SYMBOL(gGeoIP, countryCodeByAddr, "GeoIP_country_code_by_addr"),
    DYN_SYMBOL(gGeoIP, rangeByIp, "GeoIP_range_by_ip"),
    DYN_SYMBOL(gGeoIP, rangeDelete, "GeoIP_range_by_ip_delete"),
    {nullptr, nullptr},
};

const char* const kGeoIPNames[] = {"libGeoIP.so.1", nullptr};

DynLibrary gGeoIPLibrary = {"libGeoIP", kGeoIPNames, kGeoIPSymbols, nullptr, nullptr};

}  // namespace

ResultCode GeoIPApiLoad() { return DynLibraryLoad(&gGeoIPLibrary); }
