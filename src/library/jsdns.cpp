/*
 * Answers script calls for DNS records. A member's call goes first to Query, which checks the
 * arguments and fills a RecordList; the member then walks that list, skips records of other kinds
 * and turns the rest into script values. DNS.A gives one string, while the others build an array
 * through Append, which creates it with the first record, so an answer without matching records
 * comes back as null and not as an empty array. The records are freed when the member returns, so
 * their text has to be copied into script strings before that.
 */
#include "library/jsdns.h"

#include <js/Array.h>
#include <js/Conversions.h>
#include <js/PropertySpec.h>

#include <string>

#include "base/dns.h"
#include "base/heap.h"
#include "base/log.h"
#include "host/jsutil.h"

namespace {

// DNS keeps no state; the slot keeps it in the host-class registry.
const JSClass kDnsClass = {"DNS", JSCLASS_HAS_RESERVED_SLOTS(1)};

// The member's name, the record kind it asks for, and its messages
// (they name the member, so each is spelled out once here).
struct DnsMember {
  const char* name;
  // Sent to the resolver and, in HostNames, compared again with the kind of each record that came
  // back.
  uint32_t kind;
  const char16_t* noArgument;
  const char16_t* nullArgument;
  const char16_t* undefinedArgument;
  const char16_t* notString;
  const char16_t* emptyString;
  const char16_t* notUtf8;
  const char16_t* badOptions;
  // The one message with a placeholder: {0} takes the UTF-8 name that was looked up.
  const char16_t* resolveFailed;
  const char16_t* arrayFailed;
  const char16_t* assignFailed;
};

// #X turns the member's name into a literal that the compiler joins to its neighbours, so
// DNS_MEMBER(MX, ...) yields u"Error resolving MX record for {0}". Scripts see X in these texts,
// so it has to be spelled like the member.
#define DNS_MEMBER(X, kind)                                                                               \
  {                                                                                                       \
    #X, kind, u"Error no argument passed to DNS." #X, u"Error null passed to DNS." #X " is invalid",      \
        u"Error undefined passed to DNS." #X " is invalid", u"Error converting DNS." #X " argument to string", \
        u"Error DNS." #X " received zero length string", u"Error converting DNS." #X " argument to utf-8",   \
        u"Error DNS." #X " could not convert second argument to integer",                                  \
        u"Error resolving " #X " record for {0}", u"Error DNS." #X " allocating return array failed",       \
        u"Error DNS." #X " assigning " #X " record to result array"                                         \
  }

const DnsMember kA = DNS_MEMBER(A, DnsKindAddress);
const DnsMember kMx = DNS_MEMBER(MX, DnsKindMailExchanger);
const DnsMember kTxt = DNS_MEMBER(TXT, DnsKindText);
const DnsMember kNs = DNS_MEMBER(NS, DnsKindNameServer);
const DnsMember kPtr = DNS_MEMBER(PTR, DnsKindPointer);

// Owns the records of one lookup. As a local of the member it gives them back to the process heap
// on every return, early failures included. A copy would free the same head twice, so it is handed
// on by pointer.
struct RecordList {
  DnsRecord* head = nullptr;
  ~RecordList() { MemoryFree(ProcessHeap(), 0, head); }
};

// Arguments, then the query. False with an exception pending; true with
// records, or with none when the answer is null.
bool Query(JSContext* cx, const JS::CallArgs& args, const DnsMember& m, RecordList* list, std::string* name) {
  if (args.length() < 1) return JsFail(cx, ErrorInvalidArgument, m.noArgument);
  if (args[0].isNull()) return JsFail(cx, ErrorInvalidArgument, m.nullArgument);
  if (args[0].isUndefined()) return JsFail(cx, ErrorInvalidArgument, m.undefinedArgument);
  std::u16string text;
  // The conversion may run a script's own toString and leave its exception pending. That one is
  // cleared so that the script gets the member's message instead.
  if (!JsValueToU16(cx, args[0], &text)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, m.notString);
  }
  if (text.empty()) return JsFail(cx, ErrorInvalidArgument, m.emptyString);
  *name = JsUtf16ToUtf8(text.data(), text.size());
  // The resolver takes a NUL-ended string, so a name with a NUL inside would be looked up cut
  // short.
  if (name->find('\0') != std::string::npos) return JsFail(cx, ErrorFailure, m.notUtf8);
  int32_t options = 0;
  // A missing second argument leaves 0, and undefined converts to 0 too. A negative number keeps
  // its bits in the cast below: -1 is passed as 0xFFFFFFFF.
  if (args.length() > 1 && !JS::ToInt32(cx, args[1], &options)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, m.badOptions);
  }
  ResultCode rc = DnsLookupRecords(ProcessHeap(), name->c_str(), m.kind, static_cast<uint32_t>(options), &list->head);
  // A name that does not exist or has no such records is an answer, not an error, so no exception
  // is raised for it.
  if (rc == ErrorDnsNameNotFound || rc == ErrorDnsNoRecords) return true;
  if (Failed(rc)) return JsFail(cx, rc, m.resolveFailed, "s", name->c_str());
  return true;
}

// Appends value to the result array, made on the first record.
bool Append(JSContext* cx, const DnsMember& m, JS::MutableHandleObject array, JS::HandleValue value) {
  if (!array) {
    array.set(JS::NewArrayObject(cx, 0));
    if (!array) {
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorOutOfMemory, m.arrayFailed);
    }
  }
  // The length is read afresh for each record and used as the index, so values land at 0, 1, 2 in
  // the order they are appended.
  uint32_t length = 0;
  if (!JS::GetArrayLength(cx, array, &length) || !JS_DefineElement(cx, array, length, value, JSPROP_ENUMERATE)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorUnexpected, m.assignFailed);
  }
  return true;
}

bool DNS_A(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  RecordList list;
  std::string name;
  if (!Query(cx, args, kA, &list, &name)) return false;
  // Set before the loop, so null stands when no address record turns up among the answers.
  args.rval().setNull();
  for (const DnsRecord* r = list.head; r; r = r->next) {
    if (r->kind != DnsKindAddress) continue;
    // The four bytes are taken in memory order, so the text does not depend on the byte order of
    // the host.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&r->address);
    std::string dotted =
        std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
    JSString* str = JsNewStringUtf8(cx, dotted.c_str());
    if (!str) return false;
    args.rval().setString(str);
    // The first address record is the result; later ones are not looked at.
    break;
  }
  return true;
}

bool DNS_MX(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  RecordList list;
  std::string name;
  if (!Query(cx, args, kMx, &list, &name)) return false;
  JS::RootedObject array(cx);
  // Records stay in the order the resolver gave them. They are not sorted by preference, so a
  // script that needs the lowest one first has to sort.
  for (const DnsRecord* r = list.head; r; r = r->next) {
    if (r->kind != DnsKindMailExchanger) continue;
    // Rooted because creating the exchanger string and defining the properties can start a garbage
    // collection.
    JS::RootedObject record(cx, JS_NewPlainObject(cx));
    if (!record) {
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorOutOfMemory, u"Error DNS.MX allocating MX record object failed");
    }
    JS::RootedString exchanger(cx, JsNewStringUtf8(cx, r->name));
    if (!exchanger || !JS_DefineProperty(cx, record, "Exchanger", exchanger, JsPropEnumReadOnlyPermanent) ||
        !JsDefineInt(cx, record, "Preference", r->preference, JsPropEnumReadOnlyPermanent)) {
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorOutOfMemory, u"Error DNS.MX allocating MX record object failed");
    }
    JS::RootedValue value(cx, JS::ObjectValue(*record));
    if (!Append(cx, kMx, &array, value)) return false;
  }
  args.rval().setObjectOrNull(array);
  return true;
}

bool DNS_TXT(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  RecordList list;
  std::string name;
  if (!Query(cx, args, kTxt, &list, &name)) return false;
  JS::RootedObject array(cx);
  JS::RootedValue value(cx);
  for (const DnsRecord* r = list.head; r; r = r->next) {
    if (r->kind != DnsKindText) continue;
    // A record may hold several strings, and each becomes an element of the one array. A record
    // with two strings followed by a record with one gives three elements, and the record borders
    // are lost.
    for (uint32_t i = 0; i < r->stringCount; i++) {
      // Text records carry bytes; what is not UTF-8 shows as U+FFFD.
      JSString* str = JsNewStringUtf8(cx, r->strings[i]);
      if (!str) return false;
      value.setString(str);
      if (!Append(cx, kTxt, &array, value)) return false;
    }
  }
  args.rval().setObjectOrNull(array);
  return true;
}

// Shared by NS and PTR, whose records both carry their result as a host name in r->name; m
// supplies the kind and the messages.
bool HostNames(JSContext* cx, const JS::CallArgs& args, const DnsMember& m) {
  RecordList list;
  std::string name;
  if (!Query(cx, args, m, &list, &name)) return false;
  JS::RootedObject array(cx);
  JS::RootedValue value(cx);
  for (const DnsRecord* r = list.head; r; r = r->next) {
    if (r->kind != m.kind) continue;
    JSString* str = JsNewStringUtf8(cx, r->name);
    if (!str) {
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorOutOfMemory, u"Error allocating PTR server string");
    }
    value.setString(str);
    if (!Append(cx, m, &array, value)) return false;
  }
  args.rval().setObjectOrNull(array);
  return true;
}

bool DNS_NS(JSContext* cx, unsigned argc, JS::Value* vp) {
  return HostNames(cx, JS::CallArgsFromVp(argc, vp), kNs);
}

bool DNS_PTR(JSContext* cx, unsigned argc, JS::Value* vp) {
  return HostNames(cx, JS::CallArgsFromVp(argc, vp), kPtr);
}

// The 1 is the function's length as scripts see it. The optional second argument is not counted in
// it.
const JSFunctionSpec kDnsFunctions[] = {
    JS_FN("A", DNS_A, 1, 0),     JS_FN("MX", DNS_MX, 1, 0),   JS_FN("TXT", DNS_TXT, 1, 0),
    JS_FN("NS", DNS_NS, 1, 0),   JS_FN("PTR", DNS_PTR, 1, 0), JS_FS_END,
};

}  // namespace

ResultCode JavascriptDnsRegister(JSContext* cx, JS::HandleObject global) {
  JsHostClassRegister(&kDnsClass);
  JS::RootedObject dns(cx, JsDefineObject(cx, global, "DNS", &kDnsClass, JsPropReadOnlyPermanent));
  if (!dns) {
    LOG(LogError, ErrorFailure, u"Failure to create DNS object");
    return ErrorFailure;
  }
  // The system resolver keeps no cache, so the flag is accepted and changes
  // nothing.
  if (!JS_DefineFunctions(cx, dns, kDnsFunctions) ||
      !JsDefineInt(cx, dns, "BYPASSCACHE", static_cast<int32_t>(DnsQueryBypassCache), JsPropReadOnlyPermanent)) {
    LOG(LogError, ErrorFailure, u"Failure to apply methods to DNS object");
    return ErrorFailure;
  }
  return ResultOk;
}
