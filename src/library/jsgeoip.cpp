/*
 * Gives scripts a Geography object that looks up the country, the place and the address range of
 * an IPv4 address in a local GeoIP database. JavascriptGeoIPInit only notes the file name, and the
 * first lookup opens the file and works out from its edition which questions it can answer. Each
 * lookup passes through Address, which supplies the database and checks the text, and answers null
 * when nothing is known. The state is one per process and lasts until JavascriptGeoIPDestroy
 * closes the database and clears it.
 */
#include "library/jsgeoip.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <js/PropertySpec.h>

#include <cstdlib>
#include <string>

#include "base/geoipapi.h"
#include "base/log.h"
#include "host/jsutil.h"

namespace {

// What the open database can answer about countries and places. Range lookups do not depend on it.
enum class Lookups { None, City, Country };

// A null database together with opened set means that the open failed or no file was named.
struct GeoIPState {
  std::string path;     // from ZORVO_GEOIPDB; empty: no database
  bool opened = false;  // the open has been tried
  GeoIP* database = nullptr;
  Lookups lookups = Lookups::None;
};
GeoIPState geo;

// Serves only the log line about an edition of limited use. The default "another" is worded to fit
// that sentence.
const char* EditionName(unsigned edition) {
  switch (edition) {
    case GEOIP_COUNTRY_EDITION: return "Country";
    case GEOIP_REGION_EDITION_REV0:
    case GEOIP_REGION_EDITION_REV1: return "Region";
    case GEOIP_ORG_EDITION: return "Organisation";
    case GEOIP_ISP_EDITION: return "ISP";
    case GEOIP_ASNUM_EDITION: return "ASN";
    default: return "another";
  }
}

// The database of the process, opened on first use; null when there is none.
GeoIP* Database() {
  if (geo.opened) return geo.database;
  // Set before anything can fail, so a failed open is tried and logged once and not again on every
  // lookup.
  geo.opened = true;
  // Having no setting is a normal state and is not logged. The script still gets an exception from
  // Address.
  if (geo.path.empty()) return nullptr;
  // Has to succeed before any function of gGeoIP is called.
  if (Failed(GeoIPApiLoad())) return nullptr;
  // The library reports a missing file on standard error itself; our own
  // line says which setting named it.
  struct stat st;
  // Also turns away a directory or a device, which exists but cannot be a database file.
  if (stat(geo.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    LOG(LogError, ErrorFileNotFound, u"Could not open the GeoIP database {0} named by ZORVO_GEOIPDB", "s",
        geo.path.c_str());
    return nullptr;
  }
  GeoIP* db = gGeoIP.open(geo.path.c_str(), GEOIP_CHECK_CACHE);
  if (!db) {
    LOG(LogError, ErrorFailure, u"Could not open the GeoIP database {0} named by ZORVO_GEOIPDB", "s",
        geo.path.c_str());
    return nullptr;
  }
  // The strings of a record go to JsNewStringUtf8, so the library must deliver them as UTF-8 and
  // not in its Latin-1 default.
  gGeoIP.setCharset(db, GEOIP_CHARSET_UTF8);
  unsigned edition = gGeoIP.databaseEdition(db);
  // City records exist only in the City editions; asking another edition
  // for one makes the library complain on standard error for every call.
  if (edition == GEOIP_CITY_EDITION_REV1 || edition == GEOIP_CITY_EDITION_REV0) {
    geo.lookups = Lookups::City;
  } else if (edition == GEOIP_COUNTRY_EDITION) {
    geo.lookups = Lookups::Country;
    LOG(LogWarning, ResultOk,
        u"GeoIP database {0} is a Country edition: CountryFromIP and RangeFromIP work, ResolveFromIP gives null",
        "s", geo.path.c_str());
  } else {
    geo.lookups = Lookups::None;
    LOG(LogWarning, ResultOk,
        u"GeoIP database {0} is of the {1} edition: RangeFromIP works, CountryFromIP and ResolveFromIP give null",
        "s;s", geo.path.c_str(), EditionName(edition));
  }
  // Stored only after lookups is settled. Every earlier return leaves it null, and later calls
  // then give null too.
  geo.database = db;
  return db;
}

// The database and the address argument as dotted IPv4 text. False with an
// exception pending; true with *db null when the answer is null.
bool Address(JSContext* cx, const JS::CallArgs& args, GeoIP** db, std::string* address) {
  *db = Database();
  // Tested first, so without a database the script hears of that even when its argument is missing
  // or wrong.
  if (!*db) return JsFail(cx, ErrorFailure, u"Error unable to find GeoIP Database");
  if (args.length() < 1) return JsFail(cx, ErrorInvalidArgument, u"Error must supply IP Address argument");
  std::u16string text;
  if (!JsValueToU16(cx, args[0], &text)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error converting IP Address argument to string value");
  }
  if (text.empty())
    return JsFail(cx, ErrorInvalidArgument, u"Error invalid IP Address argument in CountryCode lookup");
  address->clear();
  for (char16_t c : text) {
    // A zero character would end the C string early, and text after a valid address would go
    // unnoticed. Anything from 0x80 up cannot be part of an address and would not survive the cast
    // to char.
    if (c == 0 || c >= 0x80)
      return JsFail(cx, ErrorFailure, u"Error invalid IP Address argument in CountryCode lookup");
    address->push_back(static_cast<char>(c));
  }
  // The library reads any text as some address ("not-an-ip" lands in
  // 0.0.0.0/8); only a real IPv4 address is looked up.
  in_addr parsed;
  // Clears only the caller's pointer, while the shared database stays open. "1.2.3" and the IPv6
  // address "::1" both end here, and the script gets null and no exception. The parsed number is
  // not needed, as the library is given the text.
  if (inet_pton(AF_INET, address->c_str(), &parsed) != 1) *db = nullptr;
  return true;
}

// Frees the library's record on every way out of a lookup, early returns included. Strings read
// from the record are valid only while this holder lives.
struct Record {
  GeoIPRecord* r = nullptr;
  ~Record() {
    if (r) gGeoIP.recordDelete(r);
  }
};

bool Geography_CountryFromIP(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  GeoIP* db;
  std::string address;
  if (!Address(cx, args, &db, &address)) return false;
  args.rval().setNull();
  if (!db) return true;
  const char* code = nullptr;
  Record record;
  // A City database has the country inside its full record, and a Country database is asked for
  // the code directly. With any other edition code stays null and so does the answer.
  if (geo.lookups == Lookups::City) {
    record.r = gGeoIP.recordByAddr(db, address.c_str());
    if (!record.r) return true;
    // Points into the record, which is why the holder is declared outside this block and lives
    // until the script string has been made.
    code = record.r->country_code;
  } else if (geo.lookups == Lookups::Country) {
    code = gGeoIP.countryCodeByAddr(db, address.c_str());
  }
  if (!code) return true;
  JSString* str = JsNewStringUtf8(cx, code);
  if (!str) return false;
  args.rval().setString(str);
  return true;
}

// A field the database leaves null becomes an empty string, so the result has every property. On
// failure the pending exception is replaced by one with the caller's message.
bool DefineText(JSContext* cx, JS::HandleObject obj, const char* name, const char* text, const char16_t* failure) {
  JS::RootedString str(cx, JsNewStringUtf8(cx, text ? text : ""));
  if (!str || !JS_DefineProperty(cx, obj, name, str, JsPropEnumReadOnlyPermanent)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorOutOfMemory, failure);
  }
  return true;
}

bool Geography_ResolveFromIP(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  GeoIP* db;
  std::string address;
  if (!Address(cx, args, &db, &address)) return false;
  args.rval().setNull();
  // An address that is not valid and a database without City records give the same answer, null.
  if (!db || geo.lookups != Lookups::City) return true;
  Record record;
  record.r = gGeoIP.recordByAddr(db, address.c_str());
  if (!record.r) return true;
  const GeoIPRecord* r = record.r;
  JS::RootedObject result(cx, JS_NewPlainObject(cx));
  if (!result) return false;
  // The chain stops at the first failure, whose exception is already set, so the result is
  // returned either complete or not at all.
  if (!DefineText(cx, result, "CountryCode", r->country_code, u"Error creating country code value") ||
      !DefineText(cx, result, "CountryCode3", r->country_code3, u"Error creating country code3 value") ||
      !DefineText(cx, result, "Region", r->region, u"Error creating region value") ||
      !DefineText(cx, result, "City", r->city, u"Error creating city value") ||
      !DefineText(cx, result, "ContinentCode", r->continent_code, u"Error creating continent value") ||
      !DefineText(cx, result, "PostalCode", r->postal_code, u"Error creating postal code value"))
    return false;
  if (!JsDefineNumber(cx, result, "Longitude", r->longitude, JsPropEnumReadOnlyPermanent) ||
      !JsDefineNumber(cx, result, "Latitude", r->latitude, JsPropEnumReadOnlyPermanent))
    return false;
  args.rval().setObject(*result);
  return true;
}

bool Geography_RangeFromIP(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  GeoIP* db;
  std::string address;
  if (!Address(cx, args, &db, &address)) return false;
  args.rval().setNull();
  // No test of the edition is needed here, since ranges can be read from each of them.
  if (!db) return true;
  char** range = gGeoIP.rangeByIp(db, address.c_str());
  if (!range) return true;
  // Made only after the null test, so the library is never asked to free a null range. It also
  // covers the returns below.
  struct RangeHolder {
    char** p;
    ~RangeHolder() { gGeoIP.rangeDelete(p); }
  } holder{range};
  if (!range[0] || !range[1]) return true;
  // Each step runs only if the one before it succeeded, so the single test of end covers the
  // object and both strings.
  JS::RootedObject result(cx, JS_NewPlainObject(cx));
  JS::RootedString start(cx, result ? JsNewStringUtf8(cx, range[0]) : nullptr);
  JS::RootedString end(cx, start ? JsNewStringUtf8(cx, range[1]) : nullptr);
  if (!end || !JS_DefineProperty(cx, result, "Start", start, JsPropEnumReadOnlyPermanent) ||
      !JS_DefineProperty(cx, result, "End", end, JsPropEnumReadOnlyPermanent)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorOutOfMemory, u"Error creating range response object");
  }
  args.rval().setObject(*result);
  return true;
}

const JSFunctionSpec kGeographyFunctions[] = {
    JS_FN("ResolveFromIP", Geography_ResolveFromIP, 1, 0),
    JS_FN("CountryFromIP", Geography_CountryFromIP, 1, 0),
    JS_FN("RangeFromIP", Geography_RangeFromIP, 1, 0),
    JS_FS_END,
};

const JSClass kGeographyClass = {"Geography", JSCLASS_HAS_RESERVED_SLOTS(1)};

}  // namespace

ResultCode JavascriptGeoIPInit() {
  // Starts from an empty state and does not open the file. A later change of the environment
  // variable has no effect until this runs again.
  geo = GeoIPState();
  // The setting's bytes are the file name as it is.
  const char* path = getenv("ZORVO_GEOIPDB");
  // A variable that is set but empty counts the same as one that is not set.
  if (path && *path) geo.path = path;
  return ResultOk;
}

ResultCode JavascriptGeoIPDestroy() {
  if (geo.database) gGeoIP.close(geo.database);
  // Clearing the path along with the pointer means that a lookup after this finds no database,
  // until the init function has run again.
  geo = GeoIPState();
  return ResultOk;
}

ResultCode JavascriptGeoIPRegister(JSContext* cx, JS::HandleObject global) {
  JsHostClassRegister(&kGeographyClass);
  // Scripts can neither replace nor delete the global Geography object.
  JS::RootedObject geography(cx, JsDefineObject(cx, global, "Geography", &kGeographyClass, JsPropReadOnlyPermanent));
  if (!geography || !JS_DefineFunctions(cx, geography, kGeographyFunctions)) return ErrorUnexpected;
  return ResultOk;
}
