/*
 * Holds JavaScript sources that read whois answers, and lists them in one table. The prelude turns
 * an answer into trimmed lines, the lines into label and value pairs, and picks values by label.
 * The later scripts call its functions, so they cannot run before it, except for the exact-match
 * test, which looks only at the raw text. Server and referral scripts yield a host name, while the
 * domain and top-level ones yield an object that carries the whole answer in WhoisResponse.
 */
#include "library/whoisscripts.h"

namespace {

// whoisField returns the first match in the order of the text, so the order of a label list gives
// no priority. Labels must be 1 to 64 characters long, or the line is skipped. map overwrites the
// array it gets, which is why its callers pass a newly made one. whoisDate tries year-first dates,
// then named months, then day-first numbers, so 03.02.2001 reaches the last form and means 3
// February. whoisDay compares the finished Date with its parts, because Date would roll 30
// February over into March; such a day gives undefined.
const char kPrelude[] = R"JS(
function map(fn, arr) {
  for (var i = 0; i < arr.length; i++) arr[i] = fn(arr[i]);
  return arr;
}

function reduce(fn, arr, init) {
  var value = init;
  for (var i = 0; i < arr.length; i++) value = fn(value, arr[i]);
  return value;
}

// The text's lines, trimmed (which drops the CR of CR LF too).
function whoisLines(text) {
  return map(function (line) { return line.trim(); }, text.split("\n"));
}

// A label as the readers compare it: lower case, its words joined by one
// space ("Domain_Name", "domain name......" and "Domain Name" are alike).
function whoisLabel(text) {
  return text.toLowerCase().split(/[ \t._-]+/).filter(Boolean).join(" ");
}

// The labelled lines of the text, in order, as [label, value] pairs:
// "Label: value" and "[Label]  value". A label with nothing after it takes
// the next line as its value when that line is no label itself
// ("Registrar:" over an indented name).
function whoisFields(text) {
  var lines = whoisLines(text), fields = [];
  for (var i = 0; i < lines.length; i++) {
    var line = lines[i], label, value, at;
    // Lettered items: "a. [Domain Name]  EXAMPLE.JP".
    if (/^[a-z]\. \[/.test(line)) line = line.slice(3);
    if (line.charAt(0) === "[") {
      at = line.indexOf("]");
      if (at < 2 || at > 64) continue;
      label = line.slice(1, at);
      value = line.slice(at + 1).trim();
    } else {
      at = line.indexOf(":");
      if (at < 1 || at > 64) continue;
      label = line.slice(0, at);
      value = line.slice(at + 1).trim();
    }
    if (value === "" && i + 1 < lines.length) {
      var next = lines[i + 1];
      if (next !== "" && next.charAt(next.length - 1) !== ":") value = next;
    }
    fields.push([whoisLabel(label), value]);
  }
  return fields;
}

// The value of the first field with one of the labels and a value.
function whoisField(fields, labels) {
  for (var i = 0; i < fields.length; i++) {
    if (fields[i][1] !== "" && labels.indexOf(fields[i][0]) >= 0) return fields[i][1];
  }
  return undefined;
}

// Every value of fields with one of the labels.
function whoisFieldAll(fields, labels) {
  return reduce(function (all, field) {
    if (field[1] !== "" && labels.indexOf(field[0]) >= 0) all.push(field[1]);
    return all;
  }, fields, []);
}

function whoisFirstWord(text) {
  return text.split(/[ \t]/)[0];
}

var whoisMonths = {jan: 0, feb: 1, mar: 2, apr: 3, may: 4, jun: 5, jul: 6, aug: 7, sep: 8, oct: 9, nov: 10, dec: 11};

function whoisDay(year, month, day) {
  if (year.length <= 2) year = "20" + (year.length === 1 ? "0" : "") + year;
  var y = parseInt(year, 10), d = parseInt(day, 10);
  var date = new Date(y, month, d);
  return date.getFullYear() === y && date.getMonth() === month && date.getDate() === d ? date : undefined;
}

function whoisMonth(name) {
  var m = whoisMonths[name.slice(0, 3).toLowerCase()];
  return m === undefined ? -1 : m;
}

// A day in the forms registries write: 2001-02-03 (also with a time after
// it, or with / or . between), 03-Feb-2001, 03 February 01, Feb 3 2001,
// 03.02.2001. Two-digit years count from 2000.
function whoisDate(value) {
  if (!value) return undefined;
  var text = value.slice(0, 80), m, month;
  if ((m = /(\d{4})[-\/.](\d{1,2})[-\/.](\d{1,2})/.exec(text)))
    return whoisDay(m[1], parseInt(m[2], 10) - 1, m[3]);
  if ((m = /(\d{1,2})[-\/. ]{1,3}([A-Za-z]{3,9})\.?[-\/. ,]{1,3}(\d{4}|\d{2})(?!\d)/.exec(text))) {
    month = whoisMonth(m[2]);
    return month < 0 ? undefined : whoisDay(m[3], month, m[1]);
  }
  if ((m = /([A-Za-z]{3,9})\.? {1,3}(\d{1,2}),? {1,3}(\d{4})/.exec(text))) {
    month = whoisMonth(m[1]);
    return month < 0 ? undefined : whoisDay(m[3], month, m[2]);
  }
  if ((m = /(\d{1,2})[.\/](\d{1,2})[.\/](\d{4})/.exec(text)))
    return whoisDay(m[3], parseInt(m[2], 10) - 1, m[1]);
  return undefined;
}

// A domain name as a field gives it: its first word, lower case, without a
// final dot.
function whoisDomainName(value) {
  return whoisFirstWord(value).toLowerCase().replace(/\.$/, "");
}
)JS";

// The registry's server from the root's answer: the first line that begins
// with "whois" (any case) and has a host name after its colon.
const char kServer[] = R"JS(
(function () {
  var lines = whoisLines(WhoisData);
  for (var i = 0; i < lines.length; i++) {
    var line = lines[i];
    if (line.slice(0, 5).toLowerCase() !== "whois") continue;
    var at = line.indexOf(":");
    if (at < 0) continue;
    var host = whoisFirstWord(line.slice(at + 1).trim());
    if (host !== "") return host;
  }
  return null;
})();
)JS";

// The registrar's server from a registry's answer: in the block (lines
// between blank lines) whose domain name line names the requested name,
// the first whois server line.
const char kReferral[] = R"JS(
(function () {
  var wanted = String(RequestData).toLowerCase();
  var blocks = WhoisData.split(/\n[ \t\r]*\n/);
  var serverLabels = ["whois", "whois server", "registrar whois server", "referral whois server"];
  for (var i = 0; i < blocks.length; i++) {
    var fields = whoisFields(blocks[i]);
    var names = whoisFieldAll(fields, ["domain name"]);
    var named = false;
    for (var j = 0; j < names.length; j++) {
      if (whoisDomainName(names[j]) === wanted) named = true;
    }
    if (!named) continue;
    var server = whoisField(fields, serverLabels);
    if (server !== undefined) return whoisFirstWord(server);
  }
  return null;
})();
)JS";

// A case-sensitive search of the whole answer. indexOf gives 0 for a match at the very start and
// -1 for none, so the comparison with 0 is needed; a plain truth test would get both wrong.
const char kExactMatch[] = R"JS(
WhoisData.indexOf('"=xxx"') >= 0;
)JS";

// The noMatch phrases are searched only when the answer names no domain or its first status says
// the name is free. A registered domain whose legal text happens to contain "not found" therefore
// stays registered. If no phrase matches either, the status is Indeterminate rather than a guess.
// For a registered name, set leaves out fields that were not found, so the result has no undefined
// properties; whoisDate passes undefined through, which lets a missing date take the same path.
// Status and WhoisResponse are present in both kinds of result.
const char kDomain[] = R"JS(
(function () {
  var text = WhoisData, fields = whoisFields(text);
  var noMatch = [
    "no match for", "no match!!", "not found", "no data found", "no entries found", "no object found",
    "object does not exist", "the queried object does not exist", "nothing found", "no matching record",
    "domain not found", "is available for registration", "is free", "not registered", "status: free",
    "status: available", "no such domain", "does not exist in database"
  ];
  var domain = whoisField(fields, ["domain name", "domain", "domainname", "domain name ascii"]);
  var status = whoisField(fields, ["status", "domain status"]);
  var available = status !== undefined && /^(free|available|not registered|no match|no object)/i.test(status);
  if (domain === undefined || available) {
    var lower = text.toLowerCase();
    var unregistered = reduce(function (found, t) { return found || lower.indexOf(t) >= 0; }, noMatch, false);
    return {Status: unregistered ? "Unregistered" : "Indeterminate", WhoisResponse: text};
  }
  var result = {Domain: whoisDomainName(domain)};
  function set(name, value) { if (value !== undefined) result[name] = value; }
  set("Registrar", whoisField(fields, [
    "registrar", "registrar name", "sponsoring registrar", "registrar organization", "registrar organisation",
    "registration service provider", "registrar of record"
  ]));
  set("Created", whoisDate(whoisField(fields, [
    "creation date", "created", "created on", "created date", "registered", "registered on", "registered date",
    "registration date", "registration time", "domain registration date", "domain record activated",
    "domain create date", "record created"
  ])));
  set("LastModified", whoisDate(whoisField(fields, [
    "updated date", "last updated", "last updated on", "last update", "last modified", "modified", "changed",
    "last changed", "updated", "domain last updated date", "record last updated on", "domain record last updated"
  ])));
  set("Expires", whoisDate(whoisField(fields, [
    "registry expiry date", "registrar registration expiration date", "expiration date", "expiry date",
    "expires", "expires on", "expire date", "expire", "paid till", "renewal date", "domain expiration date",
    "record expires on", "domain expires"
  ])));
  set("Registrant", whoisField(fields, [
    "registrant organization", "registrant organisation", "registrant", "registrant name", "org", "organization",
    "organisation", "owner", "holder", "domain holder", "owner name", "registrant contact name"
  ]));
  set("ContactName", whoisField(fields, [
    "admin name", "administrative contact name", "admin contact name", "administrative contact", "admin contact",
    "admin c"
  ]));
  set("TechContactName", whoisField(fields, [
    "tech name", "technical contact name", "tech contact name", "technical contact", "tech contact", "tech c"
  ]));
  result.Status = "Registered";
  result.WhoisResponse = text;
  return result;
})();
)JS";

// The requested name and the answer's domain are both lower-cased and lose one leading dot, so
// ".COM" and "com" agree. An absent or different domain gives null before any other field is read.
// As whoisField takes the first match, an answer that repeats organisation and name for several
// contacts supplies Registrant and ContactName from the earliest ones. NameServers keeps the first
// word of each line and drops what follows the host name; it is an empty array when there are
// none, whereas other missing fields are left out.
const char kTopLevel[] = R"JS(
(function () {
  var text = WhoisData, fields = whoisFields(text);
  var asked = String(RequestData).toLowerCase().replace(/^\./, "");
  var domain = whoisField(fields, ["domain"]);
  if (domain === undefined) return null;
  domain = whoisFirstWord(domain).toLowerCase().replace(/^\./, "");
  if (domain !== asked) return null;
  var result = {Domain: domain, Status: "OK"};
  function set(name, value) { if (value !== undefined) result[name] = value; }
  set("Created", whoisDate(whoisField(fields, ["registration date", "created"])));
  set("LastModified", whoisDate(whoisField(fields, ["last updated date", "changed"])));
  set("Registrant", whoisField(fields, ["organization", "organisation"]));
  set("ContactName", whoisField(fields, ["name"]));
  var server = whoisField(fields, ["whois", "whois server"]);
  if (server !== undefined) result.WhoisServer = whoisFirstWord(server);
  result.NameServers = map(whoisFirstWord, whoisFieldAll(fields, ["nameserver", "nserver", "name server"]));
  result.WhoisResponse = text;
  return result;
})();
)JS";

}  // namespace

// Rows stand in the order of the WhoisScript enum, so a value of it is the index of its script. A
// new script needs an enum value before WhoisScriptCount and a row at the same position: a surplus
// row does not compile, but a forgotten one leaves null pointers at the end. The texts are static
// arrays, so the pointers stay valid for the whole run and are never freed.
const WhoisScriptText WhoisScripts[WhoisScriptCount] = {
    {"whois-prelude.js", kPrelude},       {"whois-server.js", kServer},  {"whois-referral.js", kReferral},
    {"whois-exactmatch.js", kExactMatch}, {"whois-domain.js", kDomain}, {"whois-toplevel.js", kTopLevel},
};
