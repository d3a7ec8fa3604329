#include "host/jsxml.h"

#include "host/jsutil.h"

ResultCode JavascriptXmlRegister(JSContext* cx, JS::HandleObject global) { return ResultOk; }
bool JavascriptIsXml(JS::HandleObject obj) { return false; }
ResultCode JavascriptXmlFromText(JSContext* cx, const char16_t* text, size_t length, bool allowList,
                                 JS::MutableHandleValue value) {
  JsFail(cx, ErrorNotImplemented, u"Error XML is not available");
  return ErrorNotImplemented;
}
ResultCode JavascriptXmlFromDocument(JSContext* cx, const char* bytes, size_t length, JS::MutableHandleValue value) {
  JsFail(cx, ErrorNotImplemented, u"Error XML is not available");
  return ErrorNotImplemented;
}
JSString* JavascriptXmlToXmlString(JSContext* cx, JS::HandleValue value) { return nullptr; }
void JavascriptXmlInstallHooks() {}
