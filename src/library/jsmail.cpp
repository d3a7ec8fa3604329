/*
 * Lets scripts compose a mail message and put it on the process mail queue. An instance keeps its
 * fields as ordinary script properties, and no native message exists until Send reads them, builds
 * one, writes it to a stream and queues that stream with an envelope of sender, return address and
 * recipients. The attachments array is made lazily by the resolve hook, and Send reads it back
 * through the same property. The static Send follows the same path from its four arguments alone.
 * Registration also installs the fetcher that turns a URL into a message body, and both Send
 * functions refuse to run until the mail queue exists.
 */
#include "library/jsmail.h"

#include <js/Array.h>
#include <js/CallAndConstruct.h>
#include <js/PropertyAndElement.h>
#include <js/Conversions.h>
#include <js/Object.h>
#include <js/String.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "base/heap.h"
#include "base/log.h"
#include "base/moniker.h"
#include "base/strings.h"
#include "host/cgi/fastcgiclientstream.h"
#include "host/jsutil.h"
#include "host/processrequest.h"
#include "library/mail.h"

namespace {

// Declared ahead of its body because the class operations table below has to name it.
bool MailMessage_Resolve(JSContext* cx, JS::HandleObject obj, JS::HandleId id, bool* resolved);

// There is no finalizer because an instance owns nothing native: the native message is created and
// destroyed within one Send call.
const JSClassOps kMailOps = {
    nullptr,              // addProperty
    nullptr,              // delProperty
    nullptr,              // enumerate
    nullptr,              // newEnumerate
    MailMessage_Resolve,  // resolve
    nullptr,              // mayResolve
    nullptr,              // finalize
    nullptr,              // call
    nullptr,              // construct
    nullptr,              // trace
};

const JSClass kMailClass = {"MailMessage", JSCLASS_HAS_RESERVED_SLOTS(1), &kMailOps};

// Owns the native message of one Send.
struct MessageHolder {
  // Stays null until creation succeeds, so an early return after a failed create destroys nothing,
  // while later returns release the message.
  SystemMailObject* message = nullptr;
  ~MessageHolder() {
    if (message) SystemMailObjectDestroy(message);
  }
};

bool IsNullish(JS::HandleValue v) { return v.isUndefined() || v.isNull(); }

// A property of obj; false (exception cleared) when it cannot be read.
bool ReadProperty(JSContext* cx, JS::HandleObject obj, const char* name, JS::MutableHandleValue value) {
  if (JS_GetProperty(cx, obj, name, value)) return true;
  // The exception is dropped so that each caller can choose what an unreadable property means:
  // Send fails for URLBody, skips CC and treats To as undefined.
  JS_ClearPendingException(cx);
  return false;
}

// Converting an object can run the script's own toString, so script state may change during this
// call. A failed conversion leaves no exception pending and the caller decides whether it matters.
bool ToText(JSContext* cx, JS::HandleValue value, std::u16string* text) {
  if (JsValueToU16(cx, value, text)) return true;
  JS_ClearPendingException(cx);
  return false;
}

// Recipients of a To, CC or BCC value: 1 for undefined or null (none), 0
// with at least one address, ErrorUnexpected for a value that gives none.
// An array is joined with its own join(";"), so what the script put in it
// converts as the script would convert it.
ResultCode MailParseRecipients(JSContext* cx, JS::HandleValue value, std::vector<std::u16string>* out) {
  // Send reuses one vector for To, CC and BCC, so the previous list has to go first, even when the
  // value turns out to name nobody.
  out->clear();
  if (IsNullish(value)) return ResultFalse;
  JS::RootedValue text(cx, value);
  bool isArray = false;
  // A value that is not an array keeps its original form in text and is converted below, so a
  // plain string such as "a;b" and the array ["a", "b"] give the same two recipients.
  if (value.isObject() && JS::IsArrayObject(cx, value, &isArray) && isArray) {
    JS::RootedObject array(cx, &value.toObject());
    JS::RootedValueArray<1> argv(cx);
    JSString* separator = JS_NewStringCopyZ(cx, ";");
    if (!separator) {
      JS_ClearPendingException(cx);
      return ErrorUnexpected;
    }
    argv[0].setString(separator);
    if (!JS_CallFunctionName(cx, array, "join", argv, &text)) {
      JS_ClearPendingException(cx);
      return ErrorUnexpected;
    }
  }
  JS_ClearPendingException(cx);
  std::u16string joined;
  if (!ToText(cx, text, &joined) || joined.empty()) return ErrorUnexpected;
  size_t start = 0;
  // The bound is inclusive so that the last piece is taken without a closing separator. For "a;
  // b;" (size 5) the pieces are "a", " b" and an empty one at start 5, which is dropped; start
  // then becomes 6 and the loop ends. Pieces keep their blanks here, and Deliver trims them for
  // the envelope.
  while (start <= joined.size()) {
    size_t end = joined.find(u';', start);
    if (end == std::u16string::npos) end = joined.size();
    std::u16string piece = joined.substr(start, end - start);
    size_t first = piece.find_first_not_of(u" \t\r\n");
    // Runs of ';' and a ';' at the end name nobody.
    if (first != std::u16string::npos) out->push_back(piece);
    start = end + 1;
  }
  // A text made only of separators and blanks, such as " ; ", gets past the empty check above but
  // yields no piece, so it is reported as an error and not as an absent value.
  return out->empty() ? ErrorUnexpected : ResultOk;
}

// The result borrows the characters of texts, so it is valid only while that vector lives and
// stays unchanged.
std::vector<const char16_t*> Pointers(const std::vector<std::u16string>& texts) {
  std::vector<const char16_t*> p;
  for (const auto& t : texts) p.push_back(t.c_str());
  return p;
}

// Strips blanks, tabs and line ends from both ends only. A text of nothing else gives an empty
// string, returned early because there is no last character to measure to. For " ab " b is 1 and e
// is 2, so two characters are kept.
std::u16string Trimmed(const std::u16string& text) {
  size_t b = text.find_first_not_of(u" \t\r\n");
  if (b == std::u16string::npos) return std::u16string();
  size_t e = text.find_last_not_of(u" \t\r\n");
  return text.substr(b, e - b + 1);
}

// Hands the composed message to the queue.
bool Deliver(JSContext* cx, SystemMailObject* message, const std::u16string& sender,
             const std::u16string& returnAddress, const std::vector<std::u16string>& envelope) {
  // Not checked for null here, because both Send functions have already refused to go on without a
  // queue.
  MailQueue* queue = MailQueueGetProcess();
  Stream* stream = nullptr;
  ResultCode r = SystemMailObjectWrite(message, &stream);
  if (r < 0) return JsFail(cx, r, u"Error sending email");
  // The composed stream is handed to the holder as soon as the write has succeeded, so neither
  // return below has to deal with it.
  StreamHolder holder(stream);
  std::vector<std::u16string> trimmed;
  // The whole vector is filled before pointers are taken: a short string keeps its characters
  // inside the object, so growth of the vector would move them and leave earlier pointers
  // dangling.
  for (const auto& e : envelope) trimmed.push_back(Trimmed(e));
  std::vector<const char16_t*> recipients = Pointers(trimmed);
  std::u16string from = Trimmed(sender), back = Trimmed(returnAddress);
  r = MailQueueSend(queue, from.c_str(), back.c_str(), recipients.data(), static_cast<uint32_t>(recipients.size()),
                    stream);
  if (r < 0) return JsFail(cx, r, u"Error sending email");
  return true;
}

// Sender, ReplyTo or ReturnPath: stored unless undefined or null.
struct OptionalAddress {
  // One row drives one pass of the loop in Send: the property to read, the setter to call, and a
  // separate message for each of the three ways the step can fail.
  const char* property;
  ResultCode (*set)(SystemMailObject*, const char16_t*, ptrdiff_t);
  const char16_t* retrieveError;
  const char16_t* convertError;
  const char16_t* assignError;
};

// The order is part of the contract. Send stores the converted texts by row index and later takes
// index 0 as the sender and index 2 as the return path, so moving a row changes the envelope.
const OptionalAddress kOptionalAddresses[] = {
    {"Sender", SystemMailObjectSetSender, u"Error retrieving sender address for email",
     u"Error converting sender address to string", u"Error assigning sender address to message"},
    {"ReplyTo", SystemMailObjectSetReplyTo, u"Error retrieving reply-to address for email",
     u"Error converting reply-to to string", u"Error assigning reply-to to message"},
    {"ReturnPath", SystemMailObjectSetReturnPath, u"Error retrieving return path address for email",
     u"Error converting return path to string", u"Error assigning return path to message"},
};

// From is the one address that must be present: undefined, null and an empty string are all
// errors. The text is also returned through from, because the envelope falls back on it when
// neither Sender nor ReturnPath is set.
bool SetFrom(JSContext* cx, SystemMailObject* message, JS::HandleValue value, std::u16string* from) {
  if (IsNullish(value)) return JsFail(cx, ErrorInvalidArgument, u"Error from address not specified sending email");
  if (!ToText(cx, value, from) || from->empty())
    return JsFail(cx, ErrorInvalidArgument, u"Error converting from address to string");
  if (SystemMailObjectSetFrom(message, from->c_str(), -1) < 0)
    return JsFail(cx, ErrorInvalidArgument, u"Error assigning from address to message");
  return true;
}

// Stores a text property (Subject, MessageID, bodies) unless undefined or
// null; failures of these setters are not reported.
void SetOptionalText(JSContext* cx, SystemMailObject* message, JS::HandleValue value,
                     ResultCode (*set)(SystemMailObject*, const char16_t*, ptrdiff_t)) {
  std::u16string text;
  // A value that cannot be converted is skipped and the message goes on without it. An empty
  // string is not skipped: it reaches the setter with length 0.
  if (!IsNullish(value) && ToText(cx, value, &text)) set(message, text.c_str(), static_cast<ptrdiff_t>(text.size()));
}

// keep holds the stream providers until the message has been delivered: the
// message only borrows their streams, and a script's toString could drop
// them from the array before that.
bool AddAttachments(JSContext* cx, JS::HandleObject self, SystemMailObject* message,
                    JS::MutableHandle<JS::StackGCVector<JS::Value>> keep) {
  JS::RootedValue list(cx);
  // An Attachments value that is missing, unreadable or not an object means a message without
  // attachments, not an error.
  if (!ReadProperty(cx, self, "Attachments", &list) || !list.isObject()) return true;
  JS::RootedObject array(cx, &list.toObject());
  JS::RootedValue lengthValue(cx);
  uint32_t length = 0;
  if (!ReadProperty(cx, array, "length", &lengthValue) || !JS::ToUint32(cx, lengthValue, &length)) {
    JS_ClearPendingException(cx);
    return true;
  }
  // Reading the property makes the resolve hook create an empty array on a message that never used
  // it, so this is the usual exit, taken before any directory is looked up.
  if (length == 0) return true;
  // The script directory and the application root come from the context's private block. They are
  // used for every file path below and are not destroyed here, unlike the moniker made for each
  // file.
  Private* block = JavascriptCurrentPrivate(cx);
  Moniker* base = nullptr;
  Moniker* root = nullptr;
  ResultCode r = block ? block->getScriptDirectory(cx, block, &base) : ErrorUnexpected;
  if (r < 0) return JsFail(cx, r, u"Error retrieving app moniker from global context");
  if ((r = block->getApplicationRoot(cx, block, &root)) < 0)
    return JsFail(cx, r, u"Error retrieving root moniker from global context");
  for (uint32_t i = 0; i < length; i++) {
    JS::RootedValue element(cx);
    // The length was read once, but converting a name or type can run script that shortens the
    // array. An element that has vanished reads as undefined and ends the send with this error.
    if (!JS_GetElement(cx, array, i, &element) || !element.isObject()) {
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorUnexpected, u"Error unexpected attachment value in attachments array");
    }
    JS::RootedObject attachment(cx, &element.toObject());
    JS::RootedValue nameValue(cx), typeValue(cx), file(cx);
    std::u16string name, type;
    // Name and content type are optional: if either cannot be read or converted, an empty text is
    // passed on with the attachment.
    if (!ReadProperty(cx, attachment, "Name", &nameValue) || !ToText(cx, nameValue, &name)) name.clear();
    if (!ReadProperty(cx, attachment, "ContentType", &typeValue) || !ToText(cx, typeValue, &type)) type.clear();
    ReadProperty(cx, attachment, "File", &file);
    if (JsIsStreamProvider(file)) {
      // The provider is rooted in keep before its stream is taken, so there is no moment at which
      // the message borrows a stream whose owner could be collected.
      if (!keep.append(file)) {
        JS_ClearPendingException(cx);
        return JsFail(cx, ErrorOutOfMemory, u"Error attaching stream {0} to message", "S", name.c_str());
      }
      Stream* stream = nullptr;
      r = JsStreamFromValue(cx, file, &stream);
      // Any result other than 0 counts as no stream. A positive one is not an error code by
      // itself, so it is replaced by ErrorUnexpected.
      if (r != 0) return JsFail(cx, r < 0 ? r : ErrorUnexpected, u"Error retrieving stream from object");
      r = SystemMailObjectAddStreamAttachment(message, name.c_str(), static_cast<ptrdiff_t>(name.size()),
                                              type.c_str(), static_cast<ptrdiff_t>(type.size()), stream);
      if (r < 0) return JsFail(cx, r, u"Error attaching stream {0} to message", "S", name.c_str());
      continue;
    }
    std::u16string path;
    if (!ToText(cx, file, &path)) path.clear();
    Moniker* moniker = nullptr;
    // Anything that is not a stream provider is taken as a path. It is resolved with the script
    // directory as base and the application root as the limit, and a path the jail refuses ends
    // the whole send.
    r = MonikerJailString(path.c_str(), static_cast<int32_t>(path.size()), ProcessHeap(), root, base, &moniker);
    if (r < 0) return JsFail(cx, r, u"Error jailing attachment file path");
    r = SystemMailObjectAddFileAttachment(message, name.c_str(), static_cast<ptrdiff_t>(name.size()), type.c_str(),
                                          static_cast<ptrdiff_t>(type.size()), moniker);
    // Destroyed before the result is tested, so the failure return below does not leak it.
    MonikerDestroy(moniker);
    if (r < 0) return JsFail(cx, r, u"Error attaching file {0} to message", "S", path.c_str());
  }
  return true;
}

bool MailMessage_Send(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  // Script can call this function with any this value, so the class is checked before the object
  // is used as a message.
  if (!args.thisv().isObject() || JS::GetClass(&args.thisv().toObject()) != &kMailClass)
    return JsFail(cx, ErrorInvalidArgument, u"Error Send called on an object that is not a MailMessage");
  JS::RootedObject self(cx, &args.thisv().toObject());
  if (!MailQueueGetProcess()) return JsFail(cx, ErrorUnexpected, u"Error mail queue not initialised");
  MessageHolder holder;
  ResultCode r = SystemMailObjectCreate(ProcessHeap(), &holder.message);
  if (r < 0) return JsFail(cx, r, u"Error constructing system mail object");
  SystemMailObject* message = holder.message;
  std::vector<std::u16string> envelope;

  JS::RootedValue value(cx);
  std::u16string from;
  // Arguments take precedence over properties by count, not by value: Send(undefined) does not
  // fall back to the From property but fails in SetFrom.
  if (args.length() >= 1) {
    value = args[0];
  } else if (!ReadProperty(cx, self, "From", &value)) {
    return JsFail(cx, ErrorInvalidArgument, u"Error from address not specified sending email");
  }
  if (!SetFrom(cx, message, value, &from)) return false;

  std::u16string optional[3];
  for (int i = 0; i < 3; i++) {
    const OptionalAddress& o = kOptionalAddresses[i];
    if (!ReadProperty(cx, self, o.property, &value)) return JsFail(cx, ErrorInvalidArgument, o.retrieveError);
    // Undefined and null leave the address out, while an empty string is an error, so a script
    // that wants no reply-to must not set it to "".
    if (IsNullish(value)) continue;
    if (!ToText(cx, value, &optional[i]) || optional[i].empty()) {
      return JsFail(cx, ErrorInvalidArgument, o.convertError);
    }
    if (o.set(message, optional[i].c_str(), -1) < 0) return JsFail(cx, ErrorInvalidArgument, o.assignError);
  }
  const std::u16string& sender = optional[0];
  const std::u16string& returnPath = optional[2];

  // To: a value that names nobody is an error, never a silent end.
  if (args.length() >= 2) {
    value = args[1];
  } else if (!ReadProperty(cx, self, "To", &value)) {
    value.setUndefined();
  }
  std::vector<std::u16string> list;
  r = MailParseRecipients(cx, value, &list);
  if (r < 0) return JsFail(cx, ErrorUnexpected, u"Error sending email");
  // An undefined or null To gives ResultFalse, which is allowed: the header is left unset and the
  // recipients can come from CC or BCC.
  if (r == ResultOk) {
    std::vector<const char16_t*> p = Pointers(list);
    SystemMailObjectSetTo(message, p.data(), static_cast<uint32_t>(p.size()));
    envelope.insert(envelope.end(), list.begin(), list.end());
  }
  static const struct {
    const char* property;
    ResultCode (*set)(SystemMailObject*, const char16_t* const*, uint32_t);
  } kLists[] = {{"CC", SystemMailObjectSetCc}, {"BCC", SystemMailObjectSetBcc}};
  for (const auto& l : kLists) {
    // Unlike To, a CC or BCC that cannot be read or names nobody is passed over and the mail still
    // goes out.
    if (!ReadProperty(cx, self, l.property, &value)) continue;
    if (MailParseRecipients(cx, value, &list) != ResultOk) continue;
    std::vector<const char16_t*> p = Pointers(list);
    l.set(message, p.data(), static_cast<uint32_t>(p.size()));
    // The envelope decides who receives the mail, so BCC addresses must be added here as well as
    // set on the message. Duplicates are kept: an address in both To and CC appears twice.
    envelope.insert(envelope.end(), list.begin(), list.end());
  }

  if (ReadProperty(cx, self, "MessageID", &value)) SetOptionalText(cx, message, value, SystemMailObjectSetMessageId);
  if (args.length() >= 3) {
    value = args[2];
  } else if (!ReadProperty(cx, self, "Subject", &value)) {
    value.setUndefined();
  }
  SetOptionalText(cx, message, value, SystemMailObjectSetSubject);

  if (!ReadProperty(cx, self, "URLBody", &value))
    return JsFail(cx, ErrorUnexpected, u"Error retrieving URLBody property from MailMessage");
  // A URL body excludes the others: when it is set, TextBody, HTMLBody and a fourth argument are
  // not looked at.
  if (!IsNullish(value)) {
    std::u16string url;
    if (!ToText(cx, value, &url)) url.clear();
    r = SystemMailObjectSetUrlBody(message, url.c_str());
    if (r < 0) return JsFail(cx, r, u"Error creating message body from URL {0}", "S", url.c_str());
  } else {
    if (args.length() >= 4) {
      value = args[3];
    } else if (!ReadProperty(cx, self, "TextBody", &value)) {
      value.setUndefined();
    }
    SetOptionalText(cx, message, value, SystemMailObjectSetTextBody);
    // With four arguments the property is not read and value still holds the fourth one, so the
    // same text goes to both the text and the HTML setter.
    if (args.length() < 4 && !ReadProperty(cx, self, "HTMLBody", &value)) value.setUndefined();
    SetOptionalText(cx, message, value, SystemMailObjectSetHtmlBody);
  }

  // Declared at function level so that the attachment providers stay rooted until Deliver below
  // has written the message.
  JS::RootedValueVector providers(cx);
  if (!AddAttachments(cx, self, message, &providers)) return false;

  // The envelope sender: Sender, else ReturnPath, else From; bounces go to
  // ReturnPath only when a Sender stands in front of it.
  const std::u16string& envelopeSender = !sender.empty() ? sender : !returnPath.empty() ? returnPath : from;
  // With Sender S, ReturnPath R and From F, the pair of envelope sender and return address is S
  // and R; without Sender it is R and R; without ReturnPath it is S and S; with neither it is F
  // and F.
  const std::u16string& returnAddress = (!sender.empty() && !returnPath.empty()) ? returnPath : envelopeSender;
  if (!Deliver(cx, message, envelopeSender, returnAddress, envelope)) return false;
  args.rval().setUndefined();
  return true;
}

// MailMessage.Send(from, to, subject, body): one plain-text message.
bool MailMessage_StaticSend(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (args.length() < 4)
    return JsFail(cx, ErrorInvalidArgument, u"Error not enough arguments to MailMessage.Send");
  if (!MailQueueGetProcess()) return JsFail(cx, ErrorUnexpected, u"Error mail queue not initialised");
  MessageHolder holder;
  ResultCode r = SystemMailObjectCreate(ProcessHeap(), &holder.message);
  if (r < 0) return JsFail(cx, r, u"Error constructing system mail object");
  std::u16string from;
  if (!SetFrom(cx, holder.message, args[0], &from)) return false;
  std::vector<std::u16string> list;
  if (MailParseRecipients(cx, args[1], &list) < 0) return JsFail(cx, ErrorUnexpected, u"Error sending email");
  if (!list.empty()) {
    std::vector<const char16_t*> p = Pointers(list);
    SystemMailObjectSetTo(holder.message, p.data(), static_cast<uint32_t>(p.size()));
  }
  SetOptionalText(cx, holder.message, args[2], SystemMailObjectSetSubject);
  SetOptionalText(cx, holder.message, args[3], SystemMailObjectSetTextBody);
  // No properties are consulted on this path, so the from address serves as both envelope sender
  // and return address, and the To list is the whole envelope.
  if (!Deliver(cx, holder.message, from, from, list)) return false;
  args.rval().setUndefined();
  return true;
}

// Defines an own, enumerable property directly, so a setter that script has placed on the object
// prototype is not run.
bool SetAttachmentField(JSContext* cx, JS::HandleObject attachment, const char* name, JS::HandleValue value) {
  return JS_DefineProperty(cx, attachment, name, value, JSPROP_ENUMERATE);
}

// Attachments.Add([name, [content type,]] content).
bool Attachments_Add(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  // The method sits on the array itself, so this is the array, and its current length is the index
  // the new entry will take.
  JS::RootedObject array(cx, args.thisv().isObject() ? &args.thisv().toObject() : nullptr);
  JS::RootedValue lengthValue(cx);
  uint32_t length = 0;
  if (!array || !JS_GetProperty(cx, array, "length", &lengthValue) || !JS::ToUint32(cx, lengthValue, &length)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorUnexpected, u"Error retrieving length from attachments array");
  }
  JS::RootedObject attachment(cx, JS_NewPlainObject(cx));
  if (!attachment) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorOutOfMemory, u"Error allocating attachment object");
  }
  JS::RootedValue name(cx), type(cx), file(cx);
  if (args.length() >= 3) {
    name = args[0];
    type = args[1];
    file = args[2];
  } else {
    std::u16string text;
    if (args.length() == 2) {
      name = args[0];
      file = args[1];
    } else {
      char16_t numbered[40];
      // The number is the entry's place in the array, not a count of unnamed entries: the first is
      // attachment1.dat, and an unnamed one added after two named ones is attachment3.dat. The
      // longest result, with an 11-character number, needs 26 of the 40 units including the
      // terminator.
      StringFormatW(numbered, 40, u"attachment{0}.dat", "d", static_cast<int32_t>(length + 1));
      JSString* s = JsNewString(cx, numbered);
      if (!s) {
        JS_ClearPendingException(cx);
        return JsFail(cx, ErrorOutOfMemory, u"Error allocating attachment name");
      }
      name.setString(s);
      // Using get instead of indexing gives undefined when Add is called with no arguments, where
      // args[0] would lie outside the argument list.
      file = args.get(0);
    }
    JSString* t = JS_NewStringCopyZ(cx, "application/octet-stream");
    if (!t) {
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorOutOfMemory, u"Error allocating attachment content type");
    }
    type.setString(t);
  }
  JS::RootedValue element(cx, JS::ObjectValue(*attachment));
  // The entry is stored last, after its three fields are defined, so a failure part way leaves the
  // array as it was. Storing at index length makes the array one longer. The engine's own
  // exception is left pending here.
  if (!SetAttachmentField(cx, attachment, "Name", name) || !SetAttachmentField(cx, attachment, "ContentType", type) ||
      !SetAttachmentField(cx, attachment, "File", file) || !JS_SetElement(cx, array, length, element))
    return false;
  args.rval().setUndefined();
  return true;
}

bool MailMessage_Resolve(JSContext* cx, JS::HandleObject obj, JS::HandleId id, bool* resolved) {
  *resolved = false;
  // The engine asks this hook about names the object does not have yet. Other names return true
  // with resolved still false, which lets the lookup go on to the prototype.
  if (!id.isString() || !JS_LinearStringEqualsAscii(id.toLinearString(), "Attachments")) return true;
  JS::RootedObject array(cx, JS::NewArrayObject(cx, 0));
  if (!array) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorUnexpected, u"Error creating attachments array");
  }
  if (!JS_DefineFunction(cx, array, "Add", Attachments_Add, 3, JsPropReadOnlyPermanent)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorUnexpected, u"Error adding Add method to attachments array");
  }
  JS::RootedValue value(cx, JS::ObjectValue(*array));
  // Once defined, the property is found without the hook, so each message keeps one array. Script
  // can change what is in the array but cannot replace or delete the property, so Send sees the
  // array that Add filled.
  if (!JS_DefinePropertyById(cx, obj, id, value, JsPropEnumReadOnlyPermanent)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorUnexpected, u"Error defining attachments array");
  }
  *resolved = true;
  return true;
}

bool MailMessage_Construct(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!args.isConstructing())
    return JsFail(cx, ErrorInvalidArgument, u"Error MailMessage must be called with new");
  JS::RootedObject self(cx, JS_NewObjectForConstructor(cx, &kMailClass, args));
  if (!self) return false;
  // The optional argument only becomes a property; nothing is fetched until Send. Passing
  // undefined or null has the same effect on Send as passing nothing, since it then goes on to the
  // text bodies.
  if (args.length() >= 1 && !JS_DefineProperty(cx, self, "URLBody", args[0], JSPROP_ENUMERATE)) return false;
  args.rval().setObject(*self);
  return true;
}

// Two functions share the name Send: this one is called on an instance and reads its properties,
// the one in the next table is called on the class and takes everything as arguments.
const JSFunctionSpec kMailMethods[] = {JS_FN("Send", MailMessage_Send, 0, 0), JS_FS_END};
const JSFunctionSpec kMailStatics[] = {JS_FN("Send", MailMessage_StaticSend, 4, 0), JS_FS_END};

}  // namespace

namespace {

// A URL body's page: one exchange with the FastCGI application the URL
// names. The flush sends the request and takes the whole answer, so a peer
// that cannot be reached fails here, before anything is composed. An answer
// that is not a success (a missing script's 404, a 403, a crashed page's
// 500) is no page to mail: it fails like an unreachable peer rather than
// being sent to the recipients as the message.
ResultCode MailFetchFastCGI(Heap* heap, const char16_t* url, Stream** body, std::string* contentType) {
  *body = nullptr;
  // Both outputs are reset first, so after any failure body is null and cannot be mistaken for a
  // page.
  contentType->clear();
  Stream* stream = nullptr;
  ResultCode r = FastCGIStreamCreateW(heap, url, &stream);
  if (r < 0) return r;
  int32_t status = 0;
  bool headEnded = false;
  const char16_t* type = nullptr;
  if ((r = StreamFlush(stream, 0)) >= 0 && (r = FastCGIStreamGetStatus(stream, &status, &headEnded)) >= 0) {
    // Only 200 to 299 passes. A redirect such as 302 is therefore a failure too and is not
    // followed.
    if (status < 200 || status > 299) r = ErrorFailure;
  }
  // A missing Content-Type is not an error: type stays null, the conversion is skipped and
  // contentType is returned empty with the page.
  if (r >= 0 && (r = FastCGIStreamGetResponseHeaderW(stream, u"Content-Type", -1, &type)) >= 0 && type)
    r = MailWideToUtf8(type, -1, contentType);
  if (r < 0) {
    // This function owns the stream until it is stored in body, so every failure after its
    // creation has to come through here to close it.
    StreamClose(stream, 0);
    return r;
  }
  *body = stream;
  return ResultOk;
}

}  // namespace

ResultCode JavascriptMailRegister(JSContext* cx, JS::HandleObject global) {
  JsHostClassRegister(&kMailClass);
  // Installed before the class is defined, so the fetcher is in place by the time a script can
  // create a message with a URL body.
  MailSetUrlFetch(MailFetchFastCGI);
  JS::RootedObject proto(cx, JS_InitClass(cx, global, nullptr, &kMailClass, MailMessage_Construct, 0, nullptr,
                                          kMailMethods, nullptr, kMailStatics));
  if (!proto) {
    JS_ClearPendingException(cx);
    LogWrite(LogError, 0, __FILE__, __LINE__, "JavascriptMailRegister", u"Error initializing Mail Class", "");
    return ErrorFailure;
  }
  return ResultOk;
}
