#include "host/jsxml.h"

#include <js/Class.h>
#include <js/ErrorReport.h>
#include <js/Object.h>
#include <js/PropertySpec.h>
#include <js/Wrapper.h>
#include <jsfriendapi.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "host/jsapiext.h"
#include "host/jsutil.h"
#include "host/xmlapi.h"

namespace {

// ---- documents and values -------------------------------------------------------

// A parsed document shared by every value that points into it. Values never
// change a document, so sharing needs no copies.
struct XmlDocument {
  xmlDocPtr doc;
  uint32_t refs;
  bool fragment;  // the root is the dummy parent of parsed text
};

void DocumentRelease(XmlDocument* d) {
  if (d && --d->refs == 0) {
    gXml.FreeDoc(d->doc);
    delete d;
  }
}

struct XmlPrivate : JsPrivateBlock {
  XmlDocument* document;
  std::vector<xmlNodePtr> nodes;
  bool list;  // made as a list (navigation results), even of one node
};

bool XmlResolve(JSContext* cx, JS::HandleObject obj, JS::HandleId id, bool* resolved);

void XmlFinalize(JS::GCContext*, JSObject* obj) {
  const JS::Value& v = JS::GetReservedSlot(obj, JsPrivateSlot);
  if (v.isUndefined()) return;
  auto* p = static_cast<XmlPrivate*>(v.toPrivate());
  DocumentRelease(p->document);
  delete p;
}

const JSClassOps kXmlOps = {
    nullptr, nullptr, nullptr, nullptr, XmlResolve, nullptr, XmlFinalize, nullptr, nullptr, nullptr,
};
const JSClass kXmlClass = {"XML", JSCLASS_HAS_RESERVED_SLOTS(1) | JSCLASS_FOREGROUND_FINALIZE, &kXmlOps};

// The prototype of XML values made by the host (readers, navigation) when
// no script has named the class in the realm yet.
JSObject* XmlPrototype(JSContext* cx);

bool Visible(xmlNodePtr n) {
  if (n->type == XML_ELEMENT_NODE || n->type == XML_ATTRIBUTE_NODE) return true;
  if (n->type != XML_TEXT_NODE && n->type != XML_CDATA_SECTION_NODE) return false;
  // Whitespace between elements is layout, not content. Parsing never
  // makes an empty text node: the only one stands for XML("").
  const xmlChar* c = n->content;
  if (!c || !*c) return true;
  for (; *c; c++) {
    if (*c != ' ' && *c != '\t' && *c != '\n' && *c != '\r') return true;
  }
  return false;
}

bool IsText(xmlNodePtr n) { return n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE; }

void VisibleChildren(xmlNodePtr n, std::vector<xmlNodePtr>* out) {
  if (n->type != XML_ELEMENT_NODE) return;
  for (xmlNodePtr c = n->children; c; c = c->next) {
    if (Visible(c)) out->push_back(c);
  }
}

bool HasElementChild(xmlNodePtr n) {
  if (n->type != XML_ELEMENT_NODE) return false;
  for (xmlNodePtr c = n->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) return true;
  }
  return false;
}

std::string Str(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

std::string QualifiedName(xmlNodePtr n) {
  std::string name = Str(n->name);
  if (n->ns && n->ns->prefix) name = Str(n->ns->prefix) + ":" + name;
  return name;
}

// The text of an attribute or of a node's text children.
std::string TextOf(xmlNodePtr n) {
  if (IsText(n)) return Str(n->content);
  std::string text;
  for (xmlNodePtr c = n->children; c; c = c->next) {
    if (IsText(c)) text += Str(c->content);
  }
  return text;
}

// ---- the printer ----------------------------------------------------------------

void Escape(const std::string& text, bool attribute, std::string* out) {
  for (char c : text) {
    switch (c) {
      case '&': *out += "&amp;"; break;
      case '<': *out += "&lt;"; break;
      case '>': *out += attribute ? ">" : "&gt;"; break;
      case '"': *out += attribute ? "&quot;" : "\""; break;
      case '\n': *out += attribute ? "&#xA;" : "\n"; break;
      case '\r': *out += attribute ? "&#xD;" : "\r"; break;
      case '\t': *out += attribute ? "&#x9;" : "\t"; break;
      default: out->push_back(c);
    }
  }
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// E4X's pretty form: two spaces a level, text-only elements on one line,
// empty elements closed at once, attributes double-quoted.
void Print(xmlNodePtr n, size_t indent, std::string* out) {
  out->append(indent, ' ');
  if (IsText(n)) {
    Escape(Trim(Str(n->content)), false, out);
    return;
  }
  if (n->type == XML_ATTRIBUTE_NODE) {
    Escape(TextOf(n), true, out);
    return;
  }
  std::string name = QualifiedName(n);
  *out += "<" + name;
  for (xmlNsPtr ns = n->nsDef; ns; ns = ns->next) {
    *out += ns->prefix ? " xmlns:" + Str(ns->prefix) + "=\"" : std::string(" xmlns=\"");
    Escape(Str(ns->href), true, out);
    *out += "\"";
  }
  for (xmlAttrPtr a = n->properties; a; a = a->next) {
    std::string attr = Str(a->name);
    if (a->ns && a->ns->prefix) attr = Str(a->ns->prefix) + ":" + attr;
    *out += " " + attr + "=\"";
    Escape(TextOf(reinterpret_cast<xmlNodePtr>(a)), true, out);
    *out += "\"";
  }
  std::vector<xmlNodePtr> children;
  VisibleChildren(n, &children);
  if (children.empty()) {
    *out += "/>";
    return;
  }
  if (!HasElementChild(n)) {
    *out += ">";
    Escape(Trim(TextOf(n)), false, out);
    *out += "</" + name + ">";
    return;
  }
  *out += ">";
  for (xmlNodePtr c : children) {
    *out += "\n";
    Print(c, indent + 2, out);
  }
  *out += "\n";
  out->append(indent, ' ');
  *out += "</" + name + ">";
}

std::string XmlString(const XmlPrivate* p) {
  std::string out;
  for (size_t i = 0; i < p->nodes.size(); i++) {
    if (i) out += "\n";
    Print(p->nodes[i], 0, &out);
  }
  return out;
}

bool SimpleContent(const XmlPrivate* p) {
  if (p->nodes.size() == 1) return !HasElementChild(p->nodes[0]);
  for (xmlNodePtr n : p->nodes) {
    if (n->type == XML_ELEMENT_NODE) return false;
  }
  return true;
}

std::string StringValue(const XmlPrivate* p) {
  if (!SimpleContent(p)) return XmlString(p);
  std::string text;
  for (xmlNodePtr n : p->nodes) text += TextOf(n);
  return text;
}

// ---- making values --------------------------------------------------------------

JSObject* NewValue(JSContext* cx, XmlDocument* document, std::vector<xmlNodePtr> nodes, bool list,
                   JS::HandleObject proto = nullptr) {
  JS::RootedObject prototype(cx, proto ? proto.get() : XmlPrototype(cx));
  if (!prototype) return nullptr;
  JS::RootedObject obj(cx, JS_NewObjectWithGivenProto(cx, &kXmlClass, prototype));
  if (!obj) return nullptr;
  auto* p = new (std::nothrow) XmlPrivate();
  if (!p) {
    JS_ReportOutOfMemory(cx);
    return nullptr;
  }
  p->getStream = nullptr;
  p->document = document;
  p->nodes = std::move(nodes);
  p->list = list;
  document->refs++;
  JsSetPrivate(obj, p);
  return obj;
}

void RaiseSyntaxError(JSContext* cx, const std::string& message) {
  std::u16string text = JsUtf8ToUtf16(message.data(), message.size());
  JS::RootedString str(cx, JsNewString(cx, text));
  JS::RootedString file(cx, JS_GetEmptyString(cx));
  JS::RootedValue error(cx);
  JS::Rooted<mozilla::Maybe<JS::Value>> cause(cx, mozilla::Nothing());
  if (str && JS::CreateError(cx, JSEXN_SYNTAXERR, nullptr, file, 0, 0, nullptr, str, cause, &error))
    JS_SetPendingException(cx, error);
}

ResultCode LoadLibrary(JSContext* cx) {
  ResultCode rc = XmlApiLoad();
  if (Failed(rc)) JsFail(cx, rc, u"Error loading the XML library libxml2");
  return rc;
}

constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

bool HasEntityReference(xmlNodePtr n) {
  for (; n; n = n->next) {
    if (n->type == XML_ENTITY_REF_NODE || n->type == XML_ENTITY_NODE) return true;
    if (n->type == XML_ELEMENT_NODE && HasEntityReference(n->children)) return true;
  }
  return false;
}

// Parses bytes with the safe options; a document that declares a DTD or
// keeps entity references is refused. Null with a SyntaxError pending.
XmlDocument* Parse(JSContext* cx, const char* bytes, size_t length, const char* encoding, bool fragment) {
  if (length > INT_MAX) {
    RaiseSyntaxError(cx, "XML text too long");
    return nullptr;
  }
  gXml.ResetLastError();
  xmlDocPtr doc = gXml.ReadMemory(bytes, static_cast<int>(length), nullptr, encoding, kParseOptions);
  if (!doc) {
    xmlErrorPtr error = gXml.GetLastError();
    std::string message = error && error->message ? Trim(error->message) : "malformed XML";
    RaiseSyntaxError(cx, "Error parsing XML: " + message);
    return nullptr;
  }
  if (doc->intSubset || doc->extSubset || HasEntityReference(doc->children)) {
    gXml.FreeDoc(doc);
    RaiseSyntaxError(cx, "Error parsing XML: documents with a DTD or entities are not accepted");
    return nullptr;
  }
  auto* d = new (std::nothrow) XmlDocument{doc, 0, fragment};
  if (!d) {
    gXml.FreeDoc(doc);
    JS_ReportOutOfMemory(cx);
  }
  return d;
}

// A leading XML declaration is accepted on text (the bytes of a document
// keep theirs, which names their encoding).
size_t DeclarationEnd(const std::string& text) {
  size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string::npos || text.compare(i, 5, "<?xml") != 0) return 0;
  if (i + 5 < text.size() && text[i + 5] != ' ' && text[i + 5] != '\t' && text[i + 5] != '\r' &&
      text[i + 5] != '\n')
    return 0;
  size_t end = text.find("?>", i);
  return end == std::string::npos ? 0 : end + 2;
}

ResultCode FromText(JSContext* cx, const std::string& utf8, bool allowList, JS::HandleObject proto,
                    JS::MutableHandleValue value) {
  ResultCode rc = LoadLibrary(cx);
  if (Failed(rc)) return rc;
  std::string wrapped = "<zorvo-fragment>" + utf8.substr(DeclarationEnd(utf8)) + "</zorvo-fragment>";
  XmlDocument* d = Parse(cx, wrapped.data(), wrapped.size(), "UTF-8", true);
  if (!d) return ErrorFailure;
  xmlNodePtr root = gXml.DocGetRootElement(d->doc);
  std::vector<xmlNodePtr> nodes;
  if (root) VisibleChildren(root, &nodes);
  if (nodes.empty() && root) {
    xmlNodePtr empty = gXml.NewDocText(d->doc, reinterpret_cast<const xmlChar*>(""));
    if (empty && gXml.AddChild(root, empty)) nodes.push_back(empty);
  }
  if (nodes.empty() || (nodes.size() > 1 && !allowList)) {
    gXml.FreeDoc(d->doc);
    delete d;
    RaiseSyntaxError(cx, nodes.empty() ? "Error parsing XML" : "Error parsing XML: several top-level nodes");
    return ErrorFailure;
  }
  d->refs = 1;  // held while the value is made
  JSObject* obj = NewValue(cx, d, nodes, nodes.size() > 1, proto);
  DocumentRelease(d);
  if (!obj) return ErrorOutOfMemory;
  value.setObject(*obj);
  return ResultOk;
}

// ---- members --------------------------------------------------------------------

XmlPrivate* ThisXml(JSContext* cx, const JS::CallArgs& args) {
  return JsThisPrivateAs<XmlPrivate>(cx, args, &kXmlClass, u"Error XML method called on an object that is not XML");
}

bool ReturnNodes(JSContext* cx, const JS::CallArgs& args, XmlPrivate* p, std::vector<xmlNodePtr> nodes) {
  JSObject* obj = NewValue(cx, p->document, std::move(nodes), true);
  if (!obj) return false;
  args.rval().setObject(*obj);
  return true;
}

bool ReturnString(JSContext* cx, const JS::CallArgs& args, const std::string& utf8) {
  JSString* s = JsNewStringUtf8(cx, utf8.data(), static_cast<ptrdiff_t>(utf8.size()));
  if (!s) return false;
  args.rval().setString(s);
  return true;
}

// The name argument of the navigation members: "*" (the default) matches
// every name.
bool NameArgument(JSContext* cx, const JS::CallArgs& args, std::string* name) {
  if (args.length() == 0 || args[0].isUndefined()) {
    *name = "*";
    return true;
  }
  return JsValueToUtf8(cx, args[0], name);
}

bool NameMatches(xmlNodePtr n, const std::string& name) {
  if (name == "*") return true;
  return Str(n->name) == name || QualifiedName(n) == name;
}

bool Xml_toXMLString(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  XmlPrivate* p = ThisXml(cx, args);
  return p && ReturnString(cx, args, XmlString(p));
}

bool Xml_toString(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  XmlPrivate* p = ThisXml(cx, args);
  return p && ReturnString(cx, args, StringValue(p));
}

bool Xml_toSource(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  XmlPrivate* p = ThisXml(cx, args);
  if (!p) return false;
  std::string text = XmlString(p);
  std::string out = "XML(\"";
  static const char digits[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\x";
          out += digits[c >> 4];
          out += digits[c & 15];
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\")";
  return ReturnString(cx, args, out);
}

bool Xml_child(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  XmlPrivate* p = ThisXml(cx, args);
  if (!p) return false;
  std::vector<xmlNodePtr> out;
  if (args.length() > 0 && args[0].isNumber()) {
    double index = args[0].toNumber();
    for (xmlNodePtr n : p->nodes) {
      std::vector<xmlNodePtr> children;
      VisibleChildren(n, &children);
      if (index >= 0 && index < children.size() && static_cast<size_t>(index) == index)
        out.push_back(children[static_cast<size_t>(index)]);
    }
    return ReturnNodes(cx, args, p, std::move(out));
  }
  std::string name;
  if (!NameArgument(cx, args, &name)) return false;
  for (xmlNodePtr n : p->nodes) {
    std::vector<xmlNodePtr> children;
    VisibleChildren(n, &children);
    for (xmlNodePtr c : children) {
      if (name == "*" || (c->type == XML_ELEMENT_NODE && NameMatches(c, name))) out.push_back(c);
    }
  }
  return ReturnNodes(cx, args, p, std::move(out));
}

bool Xml_children(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  XmlPrivate* p = ThisXml(cx, args);
  if (!p) return false;
  std::vector<xmlNodePtr> out;
  for (xmlNodePtr n : p->nodes) VisibleChildren(n, &out);
  return ReturnNodes(cx, args, p, std::move(out));
}

bool Xml_elements(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  XmlPrivate* p = ThisXml(cx, args);
  std::string name;
  if (!p || !NameArgument(cx, args, &name)) return false;
  std::vector<xmlNodePtr> out;
  for (xmlNodePtr n : p->nodes) {
    if (n->type != XML_ELEMENT_NODE) continue;
    for (xmlNodePtr c = n->children; c; c = c->next) {
      if (c->type == XML_ELEMENT_NODE && NameMatches(c, name)) out.push_back(c);
    }
  }
  return ReturnNodes(cx, args, p, std::move(out));
}

bool Attributes(JSContext* cx, const JS::CallArgs& args, XmlPrivate* p, const std::string& name) {
  std::vector<xmlNodePtr> out;
  for (xmlNodePtr n : p->nodes) {
    if (n->type != XML_ELEMENT_NODE) continue;
    for (xmlAttrPtr a = n->properties; a; a = a->next) {
      auto* node = reinterpret_cast<xmlNodePtr>(a);
      if (NameMatches(node, name)) out.push_back(node);
    }
  }
  return ReturnNodes(cx, args, p, std::move(out));
}

bool Xml_attribute(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  XmlPrivate* p = ThisXml(cx, args);
  std::string name;
  if (!p || !NameArgument(cx, args, &name)) return false;
  // An attribute may be named with its E4X '@'.
  if (!name.empty() && name[0] == '@') name.erase(0, 1);
  return Attributes(cx, args, p, name);
}

bool Xml_attributes(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  XmlPrivate* p = ThisXml(cx, args);
  return p && Attributes(cx, args, p, "*");
}

// Depth first without recursion: a deep document must not exhaust the stack.
void Descendants(xmlNodePtr root, const std::string& name, std::vector<xmlNodePtr>* out) {
  if (root->type != XML_ELEMENT_NODE) return;
  xmlNodePtr n = root->children;
  while (n) {
    if (Visible(n) && n->type != XML_ATTRIBUTE_NODE &&
        (name == "*" || (n->type == XML_ELEMENT_NODE && NameMatches(n, name))))
      out->push_back(n);
    if (n->type == XML_ELEMENT_NODE && n->children) {
      n = n->children;
      continue;
    }
    while (n && n != root && !n->next) n = n->parent;
    if (!n || n == root) break;
    n = n->next;
  }
}

bool Xml_descendants(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  XmlPrivate* p = ThisXml(cx, args);
  std::string name;
  if (!p || !NameArgument(cx, args, &name)) return false;
  std::vector<xmlNodePtr> out;
  for (xmlNodePtr n : p->nodes) Descendants(n, name, &out);
  return ReturnNodes(cx, args, p, std::move(out));
}

bool Xml_text(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  XmlPrivate* p = ThisXml(cx, args);
  if (!p) return false;
  std::vector<xmlNodePtr> out;
  for (xmlNodePtr n : p->nodes) {
    std::vector<xmlNodePtr> children;
    VisibleChildren(n, &children);
    for (xmlNodePtr c : children) {
      if (IsText(c)) out.push_back(c);
    }
  }
  return ReturnNodes(cx, args, p, std::move(out));
}

// Members that describe one node; a list of other than one node has no name.
bool NodeName(JSContext* cx, unsigned argc, JS::Value* vp, bool local) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  XmlPrivate* p = ThisXml(cx, args);
  if (!p) return false;
  if (p->nodes.size() != 1 || IsText(p->nodes[0])) {
    args.rval().setNull();
    return true;
  }
  xmlNodePtr n = p->nodes[0];
  return ReturnString(cx, args, local ? Str(n->name) : QualifiedName(n));
}

bool Xml_name(JSContext* cx, unsigned argc, JS::Value* vp) { return NodeName(cx, argc, vp, false); }
bool Xml_localName(JSContext* cx, unsigned argc, JS::Value* vp) { return NodeName(cx, argc, vp, true); }

bool Xml_nodeKind(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  XmlPrivate* p = ThisXml(cx, args);
  if (!p) return false;
  if (p->nodes.size() != 1) return JsFail(cx, ErrorInvalidArgument, u"Error nodeKind called on a list of XML values");
  xmlNodePtr n = p->nodes[0];
  const char* kind = n->type == XML_ELEMENT_NODE ? "element" : n->type == XML_ATTRIBUTE_NODE ? "attribute" : "text";
  return ReturnString(cx, args, kind);
}

bool Xml_length(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  XmlPrivate* p = ThisXml(cx, args);
  if (!p) return false;
  args.rval().setNumber(static_cast<double>(p->nodes.size()));
  return true;
}

bool Xml_parent(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  XmlPrivate* p = ThisXml(cx, args);
  if (!p) return false;
  args.rval().setUndefined();
  xmlNodePtr parent = nullptr;
  for (xmlNodePtr n : p->nodes) {
    xmlNodePtr up = n->parent;
    if (!parent) parent = up;
    else if (parent != up) return true;
  }
  if (!parent || parent->type != XML_ELEMENT_NODE) return true;
  // The dummy parent of parsed text is no node of the value's.
  if (p->document->fragment && parent == gXml.DocGetRootElement(p->document->doc)) return true;
  JSObject* obj = NewValue(cx, p->document, {parent}, false);
  if (!obj) return false;
  args.rval().setObject(*obj);
  return true;
}

bool Xml_hasSimpleContent(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  XmlPrivate* p = ThisXml(cx, args);
  if (!p) return false;
  args.rval().setBoolean(SimpleContent(p));
  return true;
}

bool Xml_hasComplexContent(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  XmlPrivate* p = ThisXml(cx, args);
  if (!p) return false;
  bool complex = false;
  if (p->nodes.size() == 1) {
    complex = HasElementChild(p->nodes[0]);
  } else {
    for (xmlNodePtr n : p->nodes) complex = complex || n->type == XML_ELEMENT_NODE;
  }
  args.rval().setBoolean(complex);
  return true;
}

// A deep copy in a document of its own.
bool Xml_copy(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  XmlPrivate* p = ThisXml(cx, args);
  if (!p) return false;
  bool textOnly = !p->nodes.empty();
  for (xmlNodePtr n : p->nodes) textOnly = textOnly && !(n->type == XML_ELEMENT_NODE);
  std::string text;
  if (textOnly) {
    // Text and attribute values copy as text of their own.
    std::string value;
    for (xmlNodePtr n : p->nodes) value += TextOf(n);
    Escape(value, false, &text);
  } else {
    text = XmlString(p);
  }
  JS::RootedValue copy(cx);
  if (Failed(FromText(cx, text, true, nullptr, &copy))) return false;
  args.rval().set(copy);
  return true;
}

bool XmlResolve(JSContext* cx, JS::HandleObject obj, JS::HandleId id, bool* resolved) {
  *resolved = false;
  if (!id.isInt() || id.toInt() < 0) return true;
  auto* p = JsGetPrivateAs<XmlPrivate>(obj, &kXmlClass);
  size_t index = static_cast<size_t>(id.toInt());
  if (!p || index >= p->nodes.size()) return true;
  JS::RootedValue item(cx);
  if (p->nodes.size() == 1 && !p->list) {
    item.setObject(*obj);  // a single node is its own first item
  } else {
    JSObject* one = NewValue(cx, p->document, {p->nodes[index]}, false);
    if (!one) return false;
    item.setObject(*one);
  }
  if (!JS_DefinePropertyById(cx, obj, id, item, JSPROP_ENUMERATE | JSPROP_READONLY | JSPROP_PERMANENT)) return false;
  *resolved = true;
  return true;
}

const JSFunctionSpec kXmlMethods[] = {
    JS_FN("toXMLString", Xml_toXMLString, 0, 0),
    JS_FN("toString", Xml_toString, 0, 0),
    JS_FN("toSource", Xml_toSource, 0, 0),
    JS_FN("child", Xml_child, 1, 0),
    JS_FN("children", Xml_children, 0, 0),
    JS_FN("elements", Xml_elements, 1, 0),
    JS_FN("attribute", Xml_attribute, 1, 0),
    JS_FN("attributes", Xml_attributes, 0, 0),
    JS_FN("descendants", Xml_descendants, 1, 0),
    JS_FN("text", Xml_text, 0, 0),
    JS_FN("name", Xml_name, 0, 0),
    JS_FN("localName", Xml_localName, 0, 0),
    JS_FN("nodeKind", Xml_nodeKind, 0, 0),
    JS_FN("length", Xml_length, 0, 0),
    JS_FN("parent", Xml_parent, 0, 0),
    JS_FN("hasSimpleContent", Xml_hasSimpleContent, 0, 0),
    JS_FN("hasComplexContent", Xml_hasComplexContent, 0, 0),
    JS_FN("copy", Xml_copy, 0, 0),
    JS_FS_END,
};

// XML(v) gives v itself when it is XML already; new XML(v) a copy. Other
// values are parsed as text (undefined and null as empty text).
bool Xml_construct(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedObject proto(cx);
  if (args.isConstructing()) {
    JS::RootedObject newTarget(cx, &args.newTarget().toObject());
    JS::RootedValue protoValue(cx);
    if (!JS_GetProperty(cx, newTarget, "prototype", &protoValue)) return false;
    if (protoValue.isObject()) proto = &protoValue.toObject();
  }
  JS::HandleValue source = args.get(0);
  if (source.isObject()) {
    JS::RootedObject obj(cx, &source.toObject());
    if (JavascriptIsXml(obj)) {
      if (!args.isConstructing()) {
        args.rval().set(source);
        return true;
      }
      JS::RootedValue self(cx, source);
      return JS_CallFunctionName(cx, obj, "copy", JS::HandleValueArray::empty(), args.rval());
    }
  }
  std::string text;
  if (!source.isNullOrUndefined() && !JsValueToUtf8(cx, source, &text)) return false;
  JS::RootedValue value(cx);
  if (Failed(FromText(cx, text, false, proto, &value))) return false;
  args.rval().set(value);
  return true;
}

// The prototype of the realm's XML class, defined on first need in the
// realm's global (the same object a script sees as XML.prototype).
JSObject* XmlPrototype(JSContext* cx) {
  JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
  if (!global) return nullptr;
  // A script global defines its libraries when they are first named; a
  // global of another kind gets the class here.
  JS::RootedValue ctor(cx);
  if (!JS_GetProperty(cx, global, "XML", &ctor)) return nullptr;
  if (ctor.isUndefined()) {
    if (Failed(JavascriptXmlRegister(cx, global)) || !JS_GetProperty(cx, global, "XML", &ctor)) return nullptr;
  }
  if (!ctor.isObject()) {
    JS_ReportErrorASCII(cx, "XML is not the XML class");
    return nullptr;
  }
  JS::RootedObject ctorObject(cx, &ctor.toObject());
  JS::RootedValue proto(cx);
  if (!JS_GetProperty(cx, ctorObject, "prototype", &proto) || !proto.isObject()) return nullptr;
  return &proto.toObject();
}

bool HookIsXml(JSContext*, JS::HandleObject obj) { return JavascriptIsXml(obj); }

JSString* HookToXmlString(JSContext* cx, JS::HandleValue value) { return JavascriptXmlToXmlString(cx, value); }

const JsApiXmlHooks kHooks = {HookIsXml, HookToXmlString};

}  // namespace

void JavascriptXmlInstallHooks() {
  static bool installed = false;
  if (installed) return;
  JsHostClassRegister(&kXmlClass);
  JsApiSetXmlHooks(&kHooks);
  installed = true;
}

ResultCode JavascriptXmlRegister(JSContext* cx, JS::HandleObject global) {
  JavascriptXmlInstallHooks();
  JS::RootedObject proto(cx, JS_InitClass(cx, global, nullptr, &kXmlClass, Xml_construct, 1, nullptr, kXmlMethods,
                                          nullptr, nullptr));
  if (!proto) return ErrorFailure;
  return ResultOk;
}

bool JavascriptIsXml(JS::HandleObject obj) {
  if (!obj) return false;
  JSObject* target = js::UncheckedUnwrap(obj);
  return JS::GetClass(target) == &kXmlClass && !JS::GetReservedSlot(target, JsPrivateSlot).isUndefined();
}

ResultCode JavascriptXmlFromText(JSContext* cx, const char16_t* text, size_t length, bool allowList,
                                 JS::MutableHandleValue value) {
  JavascriptXmlInstallHooks();
  return FromText(cx, JsUtf16ToUtf8(text, length), allowList, nullptr, value);
}

ResultCode JavascriptXmlFromDocument(JSContext* cx, const char* bytes, size_t length, JS::MutableHandleValue value) {
  JavascriptXmlInstallHooks();
  ResultCode rc = LoadLibrary(cx);
  if (Failed(rc)) return rc;
  XmlDocument* d = Parse(cx, bytes, length, nullptr, false);
  if (!d) return ErrorFailure;
  d->refs = 1;
  xmlNodePtr root = gXml.DocGetRootElement(d->doc);
  JSObject* obj = root ? NewValue(cx, d, {root}, false) : nullptr;
  DocumentRelease(d);
  if (!obj) {
    if (!root) RaiseSyntaxError(cx, "Error parsing XML: no root element");
    return ErrorFailure;
  }
  value.setObject(*obj);
  return ResultOk;
}

JSString* JavascriptXmlToXmlString(JSContext* cx, JS::HandleValue value) {
  if (!value.isObject()) return nullptr;
  JSObject* obj = js::UncheckedUnwrap(&value.toObject());
  auto* p = JsGetPrivateAs<XmlPrivate>(obj, &kXmlClass);
  if (!p) return nullptr;
  std::string text = XmlString(p);
  return JsNewStringUtf8(cx, text.data(), static_cast<ptrdiff_t>(text.size()));
}
