// The quick JSON.stringify must give exactly the engine's text: every value
// is serialised both ways, in a plain global that keeps the engine's own
// function, and the values it does not cover must go to the engine.
#include <js/CompilationAndEvaluation.h>
#include <js/SourceText.h>

#include <cstring>
#include <string>

#include "enginefixture.h"
#include "host/jsjsonfast.h"

using namespace enginetest;

namespace {

constexpr uint32_t kTestLimitMiB = 64;
::testing::Environment* const engineEnvironment =
    ::testing::AddGlobalTestEnvironment(new EngineEnvironment(kTestLimitMiB));

// The default class operations supply the standard built-ins, so JSON here is the engine's and
// nothing from the host is added.
const JSClass kPlainGlobal = {"PlainGlobal", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

// On false the exception is left pending on the context, and the caller has to take or clear it.
bool Evaluate(JSContext* cx, const std::string& code, JS::MutableHandleValue value) {
  JS::SourceText<mozilla::Utf8Unit> source;
  // Borrowed means the source text is neither copied nor freed, so code must live until the
  // evaluation is over.
  if (!source.init(cx, code.data(), code.size(), JS::SourceOwnership::Borrowed)) return false;
  JS::CompileOptions options(cx);
  return JS::Evaluate(cx, options, source, value);
}

// "undefined" or the string's UTF-8 text, prefixed to tell them apart.
std::string Show(JSContext* cx, JS::HandleValue v) {
  // These answers lack the leading equals sign, so a script string that reads "(undefined)" cannot
  // be mistaken for a missing result.
  if (v.isUndefined()) return "(undefined)";
  if (!v.isString()) return "(not a string)";
  // Encoding can allocate and so start a collection, which may move the string; the root keeps the
  // pointer valid.
  JS::RootedString str(cx, v.toString());
  JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, str);
  return std::string("=") + chars.get();
}

// The engine's JSON text of code's value, and whether the quick walk took it
// and what it gave, each in a fresh plain global.
struct Both {
  std::string engine, fast;
  bool handled = false;
};

// Evaluates the code once and serialises that same value twice, first with the engine's
// JSON.stringify and then with the quick walk. An engine error is turned into text as well, so a
// row that throws still has something to show.
Both Serialise(const std::string& code) {
  JSContext* cx = JavascriptEngineContext();
  // A collection during the walk makes it forget what it learnt about
  // shapes; starting from an empty nursery keeps each case on one road.
  JS_GC(cx);
  Both both;
  // Some rows put toJSON on Object.prototype or Array.prototype; a new global for each case keeps
  // that from reaching the next one.
  JS::RootedObject global(cx, JavascriptEngineNewGlobal(cx, &kPlainGlobal));
  EXPECT_TRUE(global);
  // The realm has to be entered before anything is evaluated, so that the value and its prototypes
  // belong to the new global.
  JSAutoRealm realm(cx, global);
  JS::RootedValue value(cx), result(cx);
  // The parentheses make "{a: 1}" an object and not a block, and let a bare function stand as an
  // expression. The variable v keeps the value on the global so that the next script can name it.
  EXPECT_TRUE(Evaluate(cx, "var v = (" + code + "); v", &value)) << code;
  if (Evaluate(cx, "JSON.stringify(v)", &result)) {
    both.engine = Show(cx, result);
  } else {
    JS::RootedValue error(cx);
    JS_GetPendingException(cx, &error);
    // The exception is copied to a root and then cleared, both to let the error be turned into
    // text and because the later check expects nothing pending.
    JS_ClearPendingException(cx);
    JS::RootedString text(cx, JS_ValueToSource(cx, error));
    both.engine = "throws " + std::string(JS_EncodeStringToUTF8(cx, text).get());
  }
  // Without this reset, a quick walk that claimed the value but wrote no result would show the
  // engine's text and pass.
  result.setUndefined();
  // A value the walk does not cover is no failure: the call still returns true, leaves no
  // exception and reports the matter through handled alone.
  EXPECT_TRUE(JsonFastStringify(cx, value, &result, &both.handled)) << code;
  EXPECT_FALSE(JS_IsExceptionPending(cx)) << code;
  // An undefined result that was handled and a value passed on to the engine are different
  // outcomes, so they get different texts.
  both.fast = both.handled ? Show(cx, result) : "(given to the engine)";
  return both;
}

struct Case {
  const char* code;
  // Whether the quick walk must take the value itself.
  bool handled;
};

// The flag is pinned beside the text because a walk that gave up too often would still produce
// correct output. Integer keys come first in ascending order, so the row with b, 2, a, 1 and 10
// starts with 1, 2, 10 and only then b and a. Rows with several objects of one shape check that
// what was learnt from the first object is not wrongly applied to a later one. A row is false
// where script code could run, where an array has a hole, or where nesting is circular or 1100
// levels deep.
const Case kCases[] = {
    {"null", true},
    {"[true, false, null]", true},
    {"{a: {b: [1, [2, [3, {}]], []]}, c: {}}", true},
    {"[[], {}, '', 0]", true},
    {"({b: 1, 2: 'two', a: 2, 1: 'one', '-1': 3, 4294967295: 4, 10: 5})", true},
    {"(function () { var o = {x: 1, y: 2, z: 3}; delete o.x; o.x = 4; return o; })()", true},
    {"(function () { var o = {a: 1}; Object.defineProperty(o, 'hidden', {value: 2}); return o; })()", true},
    {"({s: Symbol('x'), [Symbol('k')]: 1, f: function () {}, u: undefined, k: 'kept'})", true},
    {"[undefined, function () {}, Symbol(), 1]", true},
    {"undefined", true},
    {"function () {}", true},
    {"Symbol()", true},
    {"[NaN, Infinity, -Infinity, -0, 0, 1e21, 1e-7, 0.1 + 0.2, 2147483647, -2147483648, 2147483648, 5e-324, "
     "1.7976931348623157e308, 123456789012345680000, -1.5]",
     true},
    {"Array.from({length: 3000}, (_, i) => [i * 1.5, i / 8, i * 0.1, i * 0.01, -i * 0.001, i / 1000, i / 3, i * 1.1,"
     " 1e9 + i / 4, 2147483647 - i / 100, -2147483648 + i / 10, 0.001 * i + 0.1, i * 0.07, 0.1 + 0.2 * i])",
     true},
    {"[0.1, 0.5, 0.05, 0.005, 0.0005, 1e-6, 9.995, 99.99, 1234.5, 4294967296.5, 2147483647.5, -2147483648.5, "
     "1.0000000000000002, 0.30000000000000004, 123.456, 2.675, 1.005]",
     true},
    {"'\"\\\\\\b\\f\\n\\r\\t\\u0000\\u0001\\u001f\\u007f\\u0080\\u00ff/'", true},
    {"['\\ud800', '\\udfff', 'a\\ud83d\\ude00b', '\\ude00\\ud83d', '\\ud83d', '\\u2028\\u2029', '\\ud800\\u0001']", true},
    {"{'caf\\u00e9': 'na\\u00efve', '\\u65e5\\u672c': '\\u8a9e', 'k\\n': 'v\\u0000'}", true},
    {"['a'.repeat(300) + 'b'.repeat(300), ('x' + Math.random()).slice(0, 1) + 'y'.repeat(100)]", true},
    {"Array.from({length: 100}, (_, i) => ({id: i, name: 'item ' + i, price: i * 1.5, tags: ['a', 'b'], "
     "active: i % 2 == 0}))",
     true},
    {"[{a: 1, b: 2}, {b: 1, a: 2}, {a: 3, b: 4}, {a: 5, b: undefined}, {a: function () {}, b: 6}]", true},
    {"Object.create({inherited: 1}, {own: {value: 2, enumerable: true}})", true},
    {"[Object.assign(Object.create(null), {a: 1}), new (class { constructor() { this.x = 1; } })()]", true},
    {"(function () { var a = [1, 2]; a.named = 3; return a; })()", true},
    // One shape, but the second object also has an element.
    {"(function () { var a = {k: 1}, b = {k: 2}; b[0] = 'zero'; return [a, b, {k: 3}]; })()", true},
    // One shape whose objects hide a property, or hold more than their
    // fixed slots, or hold equal values in two keys.
    {"Array.from({length: 6}, (_, i) => Object.defineProperty({a: i % 2, b: i}, 'h', {value: i}))", true},
    {"Array.from({length: 6}, (_, i) => { var o = {}; for (var k = 0; k < 20; k++) o['k' + k] = i * k; return o; })",
     true},
    {"Array.from({length: 6}, (_, i) => ({a: i < 3 ? 1 : i, b: 1, c: i < 3 ? 1 : -i}))", true},
    {"Array.from({length: 40}, (_, i) => { var s = 'v' + i, o = {a: s, b: 1}; o.c = i % 5 ? s : 'c'; return o; })",
     true},
    {"Array.from({length: 6}, (_, i) => { var o = {x: 1, y: 2}; if (i == 3) delete o.x; return o; })", true},
    // One shape, and a string to flatten between its objects.
    {"(function () { var r = 'r'.repeat(40); return [{k: r + r}, {k: r + '!' + r}, {k: 1}]; })()", true},
    // Outside the walk: the engine answers, errors included.
    {"{get a() { return 1; }}", false},
    {"[1, 2, , 4]", false},
    {"{toJSON: function () { return 'mine'; }}", false},
    {"{a: {toJSON: function () { return 'nested'; }}}", false},
    {"(Object.prototype.toJSON = function () { return 'proto'; }, {a: 1})", false},
    {"(Array.prototype.toJSON = function () { return 'array'; }, [1])", false},
    {"(Function.prototype.toJSON = function () { return 'function'; }, {f: function () {}})", false},
    {"(Object.defineProperty(Object.prototype, 'toJSON', {get: function () { return undefined; }}), {a: 1})", false},
    {"new Date(0)", false},
    {"new Proxy({a: 1}, {})", false},
    {"{p: new Proxy([1], {})}", false},
    {"Object.create(new Proxy({}, {}))", false},
    {"[new Number(1), new String('s'), new Boolean(false)]", false},
    {"{n: 1n}", false},
    {"(function () { var a = {}; a.self = a; return a; })()", false},
    {"(function () { var a = []; a.push({list: a}); return a; })()", false},
    {"new Map([[1, 2]])", false},
    {"new Uint8Array(2)", false},
    {"[/x/g, new Error('e'), (function () { return arguments; })(1)]", false},
    {"(function () { var a = []; a[3] = 1; return a; })()", false},
    {"(function () { var v = 1; for (var i = 0; i < 1100; i++) v = [v]; return v; })()", false},
};

TEST(JsonFast, GivesTheEngineTextOrLeavesTheValueToTheEngine) {
  for (const Case& c : kCases) {
    Both both = Serialise(c.code);
    EXPECT_EQ(both.handled, c.handled) << c.code;
    // The texts are compared only for handled values; otherwise fast holds the note about the
    // engine and could not match.
    if (both.handled) {
      EXPECT_EQ(both.fast, both.engine) << c.code;
    }
  }
}

// Shared by both sides of the request test: each line is one call's result
// or error, so the output shows what a script sees.
const char kDriver[] = R"(
var calls = 0;
var cases = {
  plain: function () { return JSON.stringify({a: [1, 'x'], b: null}); },
  getterOnce: function () {
    var r = JSON.stringify({a: 1, get b() { calls++; return [calls]; }, c: 3});
    return r + ' after ' + calls + ' call';
  },
  holeReadsThePrototype: function () {
    Array.prototype[1] = 'from the prototype';
    try { return JSON.stringify([0, , 2]); } finally { delete Array.prototype[1]; }
  },
  toJsonOnObject: function () { return JSON.stringify({d: {toJSON: function (k) { return 'key ' + k; }}}); },
  toJsonOnPrototype: function () {
    Object.prototype.toJSON = function () { return 'everything'; };
    try { return JSON.stringify([{a: 1}]); } finally { delete Object.prototype.toJSON; }
  },
  date: function () { return JSON.stringify({when: new Date(Date.UTC(2020, 0, 2))}); },
  proxy: function () { return JSON.stringify(new Proxy({a: 1}, {ownKeys: function () { calls++; return ['a']; }})) + calls; },
  wrappers: function () { return JSON.stringify([new Number(2), new String('s'), Object(false)]); },
  bigint: function () { return JSON.stringify({n: 1n}); },
  cycle: function () { var a = [1]; a.push({back: a}); return JSON.stringify(a); },
  replacer: function () { return JSON.stringify({a: 1, b: 2}, ['b']); },
  replacerFunction: function () { return JSON.stringify({a: 1, b: 2}, function (k, v) { return k === 'a' ? undefined : v; }); },
  space: function () { return JSON.stringify({a: [1, {b: 2}]}, null, 2); },
  spaceString: function () { return JSON.stringify([1], undefined, '--'); },
  nullArguments: function () { return JSON.stringify({a: 1}, null, null); },
  noArguments: function () { return String(JSON.stringify()); },
  topLevelUndefined: function () { return typeof JSON.stringify(function () {}) + typeof JSON.stringify(Symbol()); },
  keyOrder: function () { return JSON.stringify({z: 1, 10: 2, a: 3, 2: 4, '01': 5}); },
  deepArray: function () { var v = 0; for (var i = 0; i < 1500; i++) v = [v]; return JSON.stringify(v).length; },
  text: function () { return JSON.stringify(['\u00e9\u65e5\u2028', '\ud800', '\ud83d\ude00', '\u001b']); },
  shape: function () {
    var f = JSON.stringify;
    var d = Object.getOwnPropertyDescriptor(JSON, 'stringify');
    return [f.name, f.length, typeof f, String(f), d.writable, d.enumerable, d.configurable,
            Object.keys(JSON).length, f === JSON.stringify, 'prototype' in f].join('|');
  },
  notAConstructor: function () { return new JSON.stringify({}); },
  thisIsIgnored: function () { return JSON.stringify.call(null, [1]) + JSON.stringify.apply(5, [{a: 2}]); },
  replaced: function () {
    var saved = JSON.stringify;
    JSON.stringify = function (v) { return 'mine:' + typeof v; };
    try { return JSON.stringify(1); } finally { JSON.stringify = saved; }
  },
  deleted: function () {
    var saved = JSON.stringify;
    delete JSON.stringify;
    try { return typeof JSON.stringify; } finally { JSON.stringify = saved; }
  }
};
var lines = [];
for (var name in cases) {
  var r;
  try { r = cases[name](); } catch (e) { r = 'throws ' + e.name + ': ' + e.message; }
  lines.push(name + ' = ' + r);
}
var result = lines.join('\n');
)";

// Runs the same driver twice, once in a plain global and once as a request, and wants identical
// output. Unlike the table above, this goes through the JSON.stringify a script calls, so
// replacers, spacing, errors and the function's own properties are covered too.
TEST(JsonFast, RequestScriptsSeeWhatTheEngineGives) {
  // The added "result" is the last expression of the script, which makes the joined lines its
  // value.
  std::string expected = PlainGlobalString(std::string(kDriver) + "result");
  // These three checks look at the reference itself, since two runs that were broken in the same
  // way would still be equal. The getter adds to a counter: serialising that called it and then
  // began again would report 2 calls instead of 1.
  ASSERT_NE(expected.find("getterOnce = {\"a\":1,\"b\":[1],\"c\":3} after 1 call"), std::string::npos) << expected;
  // Only the start of the line is matched, which leaves the engine free in how it words the cycle.
  ASSERT_NE(expected.find("cycle = throws TypeError: "), std::string::npos) << expected;
  // The fields are name, length, type and source text, then writable, enumerable and configurable.
  // A replacement function has to show the same values to a script that inspects it.
  ASSERT_NE(expected.find("shape = stringify|3|function|function stringify() {\n    [native code]\n}|true|false|true"),
            std::string::npos)
      << expected;
  ScratchDir dir;
  std::string script = dir.Write("json.js", std::string(kDriver) + "Response.Write(result);");
  // The whole output is compared in one go; each line starts with its case name, so a difference
  // points to the case.
  EXPECT_EQ(Request(script).body(), expected);
  // A global that never names JSON and one that names it after deleting it.
  script = dir.Write("late.js", "delete JSON; var JSON = {stringify: function () { return 'own'; }};"
                                "Response.Write(JSON.stringify({}));");
  // The script's own stringify answers "own"; had a built-in JSON come back after the delete, the
  // empty object would give "{}".
  EXPECT_EQ(Request(script).body(), "own");
}

}  // namespace
