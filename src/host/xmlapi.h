// libxml2, opened on first use: the functions the XML class calls, resolved
// from the library at run time. Its headers give the types only.
#pragma once
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include "base/dynlib.h"
#include "base/result.h"

struct XmlApi {
  void (*InitParser)();
  xmlDocPtr (*ReadMemory)(const char* buffer, int size, const char* url, const char* encoding, int options);
  void (*FreeDoc)(xmlDocPtr doc);
  xmlNodePtr (*DocGetRootElement)(const xmlDoc* doc);
  void (*SetExternalEntityLoader)(xmlExternalEntityLoader loader);
  xmlErrorPtr (*GetLastError)();
  void (*ResetLastError)();
  xmlNodePtr (*NewDocText)(const xmlDoc* doc, const xmlChar* content);
  xmlNodePtr (*AddChild)(xmlNodePtr parent, xmlNodePtr child);
};
extern XmlApi gXml;

// Loads and starts libxml2 once (parser initialised, every external entity
// load refused); later calls give the first answer at once.
ResultCode XmlApiLoad();
