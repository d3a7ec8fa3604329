// The scripts that read whois answers. They run in a parser context (see
// jswhois.h), where WhoisData is the answer's text and RequestData the name
// it is about; each gives its result as the value of its last expression.
//
// Answers come from anyone who runs a server: the scripts read them line by
// line with string operations and short regular expressions on bounded
// slices, so that no answer costs more than time linear in its length.
#pragma once

enum WhoisScript {
  WhoisScriptPrelude,     // map, reduce and the shared readers; run first in every context
  WhoisScriptServer,      // the root answer: the registry's whois server, or null
  WhoisScriptReferral,    // a registry answer: the registrar's whois server, or null
  WhoisScriptExactMatch,  // true when the answer asks for an exact-match ("=name") query
  WhoisScriptDomain,      // the domain's result object
  WhoisScriptTopLevel,    // the top-level domain's result object, or null
  WhoisScriptCount
};

struct WhoisScriptText {
  const char* fileName;  // as error reports show it
  const char* text;      // UTF-8 (ASCII) source
};

extern const WhoisScriptText WhoisScripts[WhoisScriptCount];
