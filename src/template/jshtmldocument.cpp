#include "template/jshtmldocument.h"

#include <js/Array.h>
#include <js/GCVector.h>
#include <js/Interrupt.h>

#include <cstring>
#include <string>

#include "base/log.h"
#include "base/strings.h"
#include "base/streams/memorystream.h"
#include "base/timeoutflag.h"
#include "host/jsutil.h"
#include "template/htmllexer.h"
#include "template/templateengine.h"

namespace {

// The document has a private slot that is never used: it keeps the class in
// the host-class registry like every host object.
const JSClass kHtmlDocumentClass = {"HTMLDocument", JSCLASS_HAS_RESERVED_SLOTS(1)};

// One level of the node stack: the node, its childNodes array, its last
// child, its element id and its number of children, kept as values of one
// rooted vector so the moving collector sees every object.
constexpr size_t kLevel = 5;
enum { kNode, kChildNodes, kLastChild, kElement, kCount };

struct Reader {
  JSContext* cx;
  JS::HandleObject document;
  JS::RootedValueVector* nodes;
};

Reader* R(void* user) { return static_cast<Reader*>(user); }

// A handler that meets an engine failure stops the parse with this code;
// the constructor turns it into its one script error.
constexpr ResultCode kEngineFailed = ErrorOutOfMemory;

size_t Top(Reader* r) { return r->nodes->length() - kLevel; }

JSObject* LevelObject(Reader* r, size_t base, int which) {
  const JS::Value& v = (*r->nodes)[base + which];
  return v.isObject() ? &v.toObject() : nullptr;
}

// Token text as a script string (UTF-8 to UTF-16; ASCII copied directly).
JSString* TokenString(JSContext* cx, const HtmlToken* t, size_t skipFront = 0, size_t skipBack = 0) {
  size_t n = t->length - skipFront - skipBack;
  const char* flat = HtmlTokenFlatText(t);
  char* copy = nullptr;
  if (!flat) {
    copy = static_cast<char*>(MemoryAlloc(ProcessHeap(), 0, t->length ? t->length : 1));
    if (!copy) {
      JS_ReportOutOfMemory(cx);
      return nullptr;
    }
    HtmlTokenCopyAll(t, copy);
    flat = copy;
  }
  const char* text = flat + skipFront;
  JSString* s = BytesAreAscii(text, n) ? JS_NewStringCopyN(cx, text, n) : JsNewStringUtf8(cx, text, n);
  if (copy) MemoryFree(ProcessHeap(), 0, copy);
  return s;
}

bool DefineRO(JSContext* cx, JS::HandleObject obj, const char* name, JS::HandleValue v) {
  return JS_DefineProperty(cx, obj, name, v, JsPropEnumReadOnlyPermanent);
}
bool DefineRW(JSContext* cx, JS::HandleObject obj, const char* name, JS::HandleValue v) {
  return JS_DefineProperty(cx, obj, name, v, JsPropEnumerate);
}
bool DefineRW(JSContext* cx, JS::HandleObject obj, const char* name, JS::HandleObject o) {
  JS::RootedValue v(cx, JS::ObjectOrNullValue(o));
  return DefineRW(cx, obj, name, v);
}

// The members every node has besides its own: its place in the tree.
bool DefineLinks(JSContext* cx, JS::HandleObject node, JS::HandleObject parent, JS::HandleObject owner) {
  JS::RootedValue null(cx, JS::NullValue());
  return DefineRW(cx, node, "parentNode", parent) && DefineRW(cx, node, "ownerDocument", owner) &&
         DefineRW(cx, node, "firstChild", null) && DefineRW(cx, node, "lastChild", null) &&
         DefineRW(cx, node, "previousSibling", null) && DefineRW(cx, node, "nextSibling", null);
}

bool PushLevel(Reader* r, JS::HandleObject node, JS::HandleObject childNodes, int32_t element) {
  return r->nodes->append(JS::ObjectValue(*node)) && r->nodes->append(JS::ObjectValue(*childNodes)) &&
         r->nodes->append(JS::NullValue()) && r->nodes->append(JS::Int32Value(element)) &&
         r->nodes->append(JS::Int32Value(0));
}

// Appends child to the node on top of the stack. Elements are linked to
// the child before them; text nodes only become the last child.
bool AppendChild(Reader* r, JS::HandleObject child, bool element, bool html) {
  JSContext* cx = r->cx;
  size_t base = Top(r);
  JS::RootedObject parent(cx, LevelObject(r, base, kNode));
  JS::RootedObject childNodes(cx, LevelObject(r, base, kChildNodes));
  JS::RootedObject last(cx, LevelObject(r, base, kLastChild));
  uint32_t count = static_cast<uint32_t>((*r->nodes)[base + kCount].toInt32());
  if (!JS_DefineElement(cx, childNodes, count, child, JSPROP_ENUMERATE) ||
      !JS_DefineElement(cx, parent, count, child, JSPROP_ENUMERATE))
    return false;
  (*r->nodes)[base + kCount].setInt32(static_cast<int32_t>(count + 1));
  if (html) return DefineRW(cx, r->document, "documentElement", child);
  if (count == 0 && !DefineRW(cx, parent, "firstChild", child)) return false;
  if (!DefineRW(cx, parent, "lastChild", child)) return false;
  if (element && last) {
    if (!DefineRW(cx, last, "nextSibling", child) || !DefineRW(cx, child, "previousSibling", last)) return false;
  }
  (*r->nodes)[base + kLastChild].setObject(*child);
  return true;
}

bool OpenElement(Reader* r, int32_t element, const HtmlAttributePair* pairs, uint32_t pairCount) {
  JSContext* cx = r->cx;
  if (element < 1 || element > HtmlElementCount) return true;
  JS::RootedObject el(cx, JS_NewPlainObject(cx));
  JS::RootedObject childNodes(cx, JS::NewArrayObject(cx, 0));
  JS::RootedObject attributes(cx, JS::NewArrayObject(cx, 0));
  if (!el || !childNodes || !attributes) return false;
  JS::RootedObject parent(cx, LevelObject(r, Top(r), kNode));
  JS::RootedValue v(cx);
  JSString* name = JS_NewStringCopyZ(cx, HtmlElements[element].upperName);
  if (!name) return false;
  v.setString(name);
  if (!DefineRO(cx, el, "tagName", v) || !DefineRO(cx, el, "nodeName", v)) return false;
  v.setNull();
  if (!DefineRO(cx, el, "nodeValue", v)) return false;
  v.setInt32(1);
  if (!DefineRO(cx, el, "nodeType", v)) return false;
  v.setObject(*childNodes);
  if (!DefineRO(cx, el, "childNodes", v)) return false;
  v.setObject(*attributes);
  if (!DefineRO(cx, el, "attributes", v)) return false;
  if (!DefineLinks(cx, el, parent, r->document)) return false;

  JS::RootedString attrName(cx), attrValue(cx);
  JS::RootedObject attr(cx);
  for (uint32_t i = 0; i < pairCount; i++) {
    attrName = TokenString(cx, pairs[i].name);
    if (!attrName) return false;
    const HtmlToken* value = pairs[i].value;
    if (value) {
      // The surrounding quotes go: a leading and a trailing one.
      char first = 0, last = 0;
      if (value->length) HtmlTokenCopyBytes(value, 0, 1, &first);
      size_t front = (first == '"' || first == '\'') ? 1 : 0;
      if (value->length > front) HtmlTokenCopyBytes(value, value->length - 1, 1, &last);
      size_t back = (value->length > front && (last == '"' || last == '\'')) ? 1 : 0;
      attrValue = TokenString(cx, value, front, back);
    } else {
      attrValue = JS_GetEmptyString(cx);
    }
    if (!attrValue) return false;
    // "@name": the name comes from the input, so it is defined (a later
    // attribute of the same name replaces the value), never set.
    std::u16string key = u"@";
    std::u16string plain;
    if (!JsStringToU16(cx, attrName, &plain)) return false;
    key += plain;
    v.setString(attrValue);
    if (!JS_DefineUCProperty(cx, el, key.data(), key.size(), v, JSPROP_ENUMERATE)) return false;
    attr = JS_NewPlainObject(cx);
    if (!attr) return false;
    JS::RootedValue nv(cx, JS::StringValue(attrName));
    JS::RootedValue yes(cx, JS::TrueValue());
    if (!DefineRO(cx, attr, "name", nv) || !DefineRO(cx, attr, "value", v) || !DefineRO(cx, attr, "specified", yes))
      return false;
    if (!JS_DefineElement(cx, attributes, i, attr, JSPROP_ENUMERATE)) return false;
  }
  return AppendChild(r, el, true, element == HtmlElHtml) && PushLevel(r, el, childNodes, element);
}

bool AddText(Reader* r, const HtmlToken* token) {
  JSContext* cx = r->cx;
  JS::RootedString text(cx, TokenString(cx, token));
  if (!text) return false;
  JS::RootedObject node(cx, JS_NewPlainObject(cx));
  if (!node) return false;
  size_t base = Top(r);
  JS::RootedObject parent(cx, LevelObject(r, base, kNode));
  JS::RootedValue v(cx, JS::StringValue(text));
  if (!DefineRW(cx, node, "data", v) || !DefineRW(cx, node, "nodeValue", v)) return false;
  JS::RootedValue n(cx, JS::StringValue(JS_NewStringCopyZ(cx, "#text")));
  if (!n.toString() || !DefineRO(cx, node, "nodeName", n)) return false;
  n.setInt32(3);
  if (!DefineRO(cx, node, "nodeType", n) || !DefineLinks(cx, node, parent, r->document)) return false;
  if (!AppendChild(r, node, false, false)) return false;
  if ((*r->nodes)[base + kElement].toInt32() == HtmlElTitle) return DefineRW(cx, parent, "text", v);
  return true;
}

bool CloseElement(Reader* r, int32_t element) {
  JSContext* cx = r->cx;
  // The document itself never leaves the stack.
  if (r->nodes->length() <= kLevel) return true;
  size_t base = Top(r);
  JS::RootedObject node(cx, LevelObject(r, base, kNode));
  if (element == HtmlElTitle) {
    bool has = false;
    if (!JS_HasProperty(cx, node, "text", &has)) return false;
    if (has) {
      JS::RootedValue v(cx);
      if (!JS_GetProperty(cx, node, "text", &v) || !DefineRW(cx, r->document, "title", v)) return false;
    }
  } else if (element == HtmlElBody) {
    if (!DefineRW(cx, r->document, "body", node)) return false;
  }
  r->nodes->shrinkBy(kLevel);
  return true;
}

ResultCode Ignore1(void*, HtmlToken*) { return ResultOk; }
ResultCode Ignore0(void*) { return ResultOk; }
ResultCode IgnoreStart(void*, uint32_t) { return ResultOk; }
ResultCode IgnoreTokens(void*, HtmlToken* const*, uint32_t) { return ResultOk; }
ResultCode IgnorePlaceholder(void*, int32_t, const char*, uint32_t, HtmlToken*) { return ResultOk; }
ResultCode IgnoreWarning(void*, int32_t, const char*, uint32_t, uint64_t, uint64_t, uint64_t) { return ResultOk; }

const HtmlParserHandlers kHandlers = {
    IgnoreStart, HtmlDocumentOnDoctype, Ignore0, Ignore1, Ignore1, Ignore1, Ignore1, Ignore1, Ignore1,
    HtmlDocumentOnOpenElement, IgnoreTokens, nullptr, HtmlDocumentOnText, HtmlDocumentOnCloseElement,
    nullptr, nullptr, nullptr, IgnorePlaceholder, IgnoreWarning,
};

// UTF-16 to UTF-32LE, pairs joined; a lone surrogate stays as it is, so
// that the lexer's rules for it apply.
ResultCode WidenString(Heap* heap, const std::u16string& text, uint8_t** out, size_t* bytes) {
  size_t n = text.size();
  uint8_t* buffer = static_cast<uint8_t*>(MemoryAlloc(heap, 0, n * 4 + 4));
  if (!buffer) return ErrorOutOfMemory;
  size_t k = 0;
  for (size_t i = 0; i < n; i++) {
    uint32_t c = text[i];
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < n && text[i + 1] >= 0xdc00 && text[i + 1] <= 0xdfff) {
      c = 0x10000 + ((c - 0xd800) << 10) + (text[i + 1] - 0xdc00);
      i++;
    }
    buffer[k++] = static_cast<uint8_t>(c);
    buffer[k++] = static_cast<uint8_t>(c >> 8);
    buffer[k++] = static_cast<uint8_t>(c >> 16);
    buffer[k++] = static_cast<uint8_t>(c >> 24);
  }
  *out = buffer;
  *bytes = k;
  return ResultOk;
}

// Lexes and builds input into the document: 0, 1 when the request's
// time-out stopped it, or a failure with the message of the failed step.
ResultCode ReadDocument(JSContext* cx, JS::HandleObject document, Stream* input, const char16_t** message) {
  HtmlLexer* lexer = nullptr;
  ResultCode rc = HtmlLexerCreate(ProcessHeap(), 1, 0xfffd, 0, nullptr, nullptr, input, &lexer);
  if (Failed(rc)) {
    *message = u"Error creating html lexer";
    return rc;
  }
  *message = u"Error parsing html content";
  JS::RootedValueVector nodes(cx);
  JS::RootedValue v(cx);
  if (!JS_GetProperty(cx, document, "childNodes", &v) || !v.isObject()) {
    HtmlLexerDestroy(lexer);
    return kEngineFailed;
  }
  JS::RootedObject childNodes(cx, &v.toObject());
  Reader reader{cx, document, &nodes};
  if (!PushLevel(&reader, document, childNodes, 0)) {
    HtmlLexerDestroy(lexer);
    return kEngineFailed;
  }
  HtmlParser* parser = nullptr;
  rc = HtmlParserCreate(ProcessHeap(), &kHandlers, &reader, &parser);
  if (Failed(rc)) {
    HtmlLexerDestroy(lexer);
    *message = u"Error creating html parser";
    return rc;
  }
  bool stopped = false;
  for (uint32_t n = 1;; n++) {
    // A page can be long: the time-out ends the parse as it ends a script.
    if ((n & 255) == 0 && TimeoutFlagIsSet()) {
      stopped = true;
      break;
    }
    HtmlToken* token = nullptr;
    rc = HtmlLexerNextToken(lexer, &token);
    if (rc == ResultFalse) {
      rc = HtmlParserFinish(parser);
      break;
    }
    if (Failed(rc)) break;
    rc = HtmlParserPush(parser, token);
    if (Failed(rc)) break;
  }
  HtmlParserDestroy(parser);
  HtmlLexerDestroy(lexer);
  if (stopped || TimeoutFlagIsSet()) return ResultFalse;
  return Failed(rc) ? rc : ResultOk;
}

bool DefineDocument(JSContext* cx, JS::HandleObject doc) {
  JS::RootedObject childNodes(cx, JS::NewArrayObject(cx, 0));
  if (!childNodes) return false;
  JS::RootedValue v(cx, JS::StringValue(JS_NewStringCopyZ(cx, "#document")));
  if (!v.toString() || !DefineRO(cx, doc, "nodeName", v)) return false;
  v.setNull();
  if (!DefineRO(cx, doc, "nodeValue", v)) return false;
  v.setInt32(9);
  if (!DefineRO(cx, doc, "nodeType", v)) return false;
  v.setObject(*childNodes);
  if (!DefineRO(cx, doc, "childNodes", v)) return false;
  JS::RootedObject none(cx);
  return DefineLinks(cx, doc, none, none);
}

bool HTMLDocument_Construct(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedObject doc(cx, args.isConstructing() ? JS_NewObjectForConstructor(cx, &kHtmlDocumentClass, args)
                                                 : JS_NewObject(cx, &kHtmlDocumentClass));
  if (!doc || !DefineDocument(cx, doc)) return false;
  if (args.length() == 0 || args[0].isUndefined()) {
    args.rval().setObject(*doc);
    return true;
  }

  Heap* heap = ProcessHeap();
  Stream* source = nullptr;
  ResultCode rc = JsStreamFromValue(cx, args[0], &source);
  if (Failed(rc)) {
    if (JS_IsExceptionPending(cx)) return false;
    return JsFail(cx, rc, u"Error creating html input stream");
  }
  // A stream object that has no stream any more (closed) is no page: read
  // as text it would pass "[object Object]" off as the document.
  if (rc == ResultFalse && JsIsStreamProvider(args[0]))
    return JsFail(cx, ErrorFailure, u"Error creating html input stream");
  StreamHolder input;
  uint8_t* wide = nullptr;
  if (rc == ResultOk) {
    rc = HtmlDocumentReadInput(heap, source, input.out());
  } else {
    std::u16string text;
    if (!JsValueToU16(cx, args[0], &text)) return false;
    size_t bytes = 0;
    rc = WidenString(heap, text, &wide, &bytes);
    if (Succeeded(rc) && bytes > MemoryStreamLimit) rc = ErrorOutOfMemory;
    if (Succeeded(rc)) rc = MemoryStreamCreateFixed(heap, wide, static_cast<uint32_t>(bytes), input.out());
  }
  if (Failed(rc)) {
    MemoryFree(heap, 0, wide);
    return JsFail(cx, rc, u"Error creating html input stream");
  }
  const char16_t* message = nullptr;
  rc = ReadDocument(cx, doc, input.get(), &message);
  input.reset();
  MemoryFree(heap, 0, wide);
  if (rc == ResultOk) {
    args.rval().setObject(*doc);
    return true;
  }
  // The half-built tree is dropped. After an engine failure (mostly the
  // heap limit) it is collected first, which leaves room for the error.
  doc = nullptr;
  if (JS_IsExceptionPending(cx)) {
    JS_ClearPendingException(cx);
    JS_GC(cx);
  }
  // The time-out: the engine's interrupt callback reports it and stops the
  // script; the parse adds no error of its own.
  if (rc == ResultFalse) {
    JS_CheckForInterrupt(cx);
    return false;
  }
  return JsFail(cx, rc, message);
}

}  // namespace

ResultCode HtmlDocumentOnDoctype(void* user, HtmlToken* token) {
  Reader* r = R(user);
  JS::RootedString s(r->cx, TokenString(r->cx, token));
  if (!s) return kEngineFailed;
  JS::RootedValue v(r->cx, JS::StringValue(s));
  return DefineRW(r->cx, r->document, "doctype", v) ? ResultOk : kEngineFailed;
}

ResultCode HtmlDocumentOnOpenElement(void* user, int32_t element, const HtmlEntry*, uint32_t,
                                     const HtmlAttributePair* pairs, uint32_t pairCount) {
  return OpenElement(R(user), element, pairs, pairCount) ? ResultOk : kEngineFailed;
}

ResultCode HtmlDocumentOnText(void* user, const HtmlEntry* record) {
  return AddText(R(user), record->token) ? ResultOk : kEngineFailed;
}

ResultCode HtmlDocumentOnCloseElement(void* user, int32_t element, const HtmlEntry*, uint32_t) {
  return CloseElement(R(user), element) ? ResultOk : kEngineFailed;
}

ResultCode HtmlDocumentReadInput(Heap* heap, Stream* source, Stream** input) {
  // A document reads its source as a template does, the caller keeping it.
  return TemplateSourceDecode(heap, source, 0, input);
}

ResultCode JavascriptHTMLDocumentRegister(JSContext* cx, JS::HandleObject global) {
  JsHostClassRegister(&kHtmlDocumentClass);
  JS::RootedObject proto(cx, JS_InitClass(cx, global, nullptr, &kHtmlDocumentClass, HTMLDocument_Construct, 1,
                                          nullptr, nullptr, nullptr, nullptr));
  return proto ? ResultOk : ErrorFailure;
}
