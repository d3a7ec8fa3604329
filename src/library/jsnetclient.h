// What the network client classes share: their private block, finalizer
// and the members that turn a response into script values (text, a byte
// string, XML, a deserialised object, a stream).
//
// Every client class has the block in slot 0 and caches the response
// representations in slots 1-5; Open and Send reset the caches so each
// representation is computed at most once per response. A client object is
// a stream provider: reading it reads the response.
#pragma once
#include <cstdint>
#include <string>

#include <jsapi.h>

#include "base/result.h"
#include "base/streams/stream.h"
#include "host/jsstream.h"

constexpr uint32_t NetFlagOpened = 0x1;
constexpr uint32_t NetFlagSent = 0x2;
constexpr uint32_t NetFlagSourceText = 0x4;   // "application/x-zorvo-data"
constexpr uint32_t NetFlagMail = 0x8;         // one mail message
constexpr uint32_t NetFlagListing = 0x10;     // a listing request
constexpr uint32_t NetFlagMsgPack = 0x20;     // "application/x-msgpack"

constexpr size_t NetCharsetSize = 100;

// Laid out as StreamHolderBlock: the client stream sits where stream
// holders keep theirs.
struct NetPrivateBlock : StreamHolderBlock {
  uint32_t flags;
  char charset[NetCharsetSize];  // empty: the locale code page
  // Host bookkeeping: response stream objects read through the block, so it
  // lives until the last of them is gone.
  uint32_t borrowers;
  bool finalized;
  Stream* providerGuard;  // what the get-stream operation hands out, made once
};

// Get-stream operation of the client classes: a stream of the block's that
// reads and writes the current client stream, so that a filter or stream
// object built over a client fails cleanly once the client is closed
// instead of reading a freed stream. ResultFalse without a client stream.
ResultCode NetClientGetStream(JSContext* cx, void* block, Stream** stream);

// False with a script error raised when the object given to ResponseStream
// no longer has the stream the client writes into (it was closed); the
// client then forgets it.
bool NetClientCheckTarget(JSContext* cx, JS::HandleObject obj, NetPrivateBlock* block);

enum NetSlot : uint32_t {
  NetSlotBody = 1,
  NetSlotText = 2,
  NetSlotObject = 3,
  NetSlotXml = 4,
  NetSlotStream = 5,
  // The object whose stream receives the response (ResponseStream set):
  // kept alive here while the client writes into its stream.
  NetSlotTarget = 6,
  NetSlotCount = 7,
};

// The class operations of every client: the stream holder's finalizer.
extern const JSClassOps NetClientClassOps;

// A class whose objects carry a NetPrivateBlock; the shared members accept
// `this` of a registered class only. http: its client stream is an
// HttpClientStream (ResponseStream may make one). Idempotent.
void NetClientClassRegister(const JSClass* clasp, bool http);
// The block of the native's `this` (a registered client class), else a
// script error and null.
NetPrivateBlock* NetThisBlock(JSContext* cx, const JS::CallArgs& args);
// A fresh block (get-stream operation set, the rest zero) or null.
NetPrivateBlock* NetPrivateBlockCreate();
// A constructor's new client object of clasp with a fresh block, or null
// after raising objectMessage or blockMessage (out of memory).
JSObject* NetClientNew(JSContext* cx, const JS::CallArgs& args, const JSClass* clasp, const char16_t* objectMessage,
                       const char16_t* blockMessage);

// Finalizer of every client class: closes the client stream and frees the
// block (once no response stream object reads through it).
void StreamHolderFinalize(JS::GCContext* gcx, JSObject* obj);

// Closes the client stream and forgets it.
void NetClientCloseStream(NetPrivateBlock* block);
// Slots 1-5 back to undefined.
void NetClientResetCache(JSObject* obj);

// Shared members, for the property and function lists of the classes.
bool NetClient_GetResponseText(JSContext* cx, unsigned argc, JS::Value* vp);
bool NetClient_GetResponseBody(JSContext* cx, unsigned argc, JS::Value* vp);
bool NetClient_GetResponseXML(JSContext* cx, unsigned argc, JS::Value* vp);
bool NetClient_GetResponseObject(JSContext* cx, unsigned argc, JS::Value* vp);
bool NetClient_GetResponseStream(JSContext* cx, unsigned argc, JS::Value* vp);
bool NetClient_SetResponseStream(JSContext* cx, unsigned argc, JS::Value* vp);
bool NetClient_Close(JSContext* cx, unsigned argc, JS::Value* vp);
// What the setters of Username, Password and Host do before keeping the
// value: close the client stream, so the next operation connects anew.
bool NetClient_SetLoginProperty(JSContext* cx, JS::HandleObject obj);

// ---- helpers of the classes' own members ---------------------------------

// The method and end point arguments of an Open, as text; false with the
// script error raised: notEnough for fewer than two, else "Error {kind} end
// point argument ..." for one that does not convert or is empty.
bool NetClientOpenArguments(JSContext* cx, const JS::CallArgs& args, const char16_t* notEnough, const char16_t* kind,
                            std::u16string* method, std::u16string* endpoint);
// The whole of a client's stream, from its start, appended to out.
ResultCode NetClientReadWhole(Stream* s, std::string* out);
// The url or endpoint argument as UTF-8 with every byte outside 0x21-0x7E
// written as %XX. False with a script error raised.
std::string NetClientEscapeUrl(const std::u16string& text);
// A property read as a 32-bit integer; 0 when it does not convert (the
// exception is cleared).
int32_t NetClientIntProperty(JSContext* cx, JS::HandleObject obj, const char* name);
// Decides flags 0x4/0x20 and the charset from the response Content-Type
// (null: absent), sniffing the body when needed. msgpack: whether the class
// knows "application/x-msgpack".
void NetClientDecideCharset(NetPrivateBlock* block, const char16_t* contentType, bool msgpack);

// The request body Send takes from a script value.
enum NetBodyKind : uint32_t {
  NetBodyNone,       // null or no argument
  NetBodyPrimitive,  // string form, one byte per character
  NetBodyXml,        // an XML object: toXMLString as UTF-8
  NetBodyStream,     // a stream provider: its stream copied
  NetBodyObject,     // any other object: serialised
};

NetBodyKind NetBodyKindOf(JSContext* cx, const JS::CallArgs& args);

// Writes the body of kind to stream. mode: the serialisation mode for
// objects. False with a script error raised (messages of the classes).
bool NetBodyWrite(JSContext* cx, NetBodyKind kind, JS::HandleValue value, Stream* stream, int32_t mode);
