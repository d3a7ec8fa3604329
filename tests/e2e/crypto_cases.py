#!/usr/bin/python3
"""End-to-end checks of Crypto, Base64, CryptoKey, X509 and X509Certificate:
console scripts print their results in hex, and each is compared with what
the openssl command line tool, Python's hashlib/hmac or python3-cryptography
compute for the same input."""
import base64
import datetime
import hashlib
import hmac
import os
import subprocess
import sys
import tempfile
import time

ZORVO = os.environ["ZORVO"]
failures = []
work = tempfile.mkdtemp(prefix="zorvo-crypto-")

PRELUDE = r"""
function hex(s) { var o = ''; for (var i = 0; i < s.length; i++) o += ('0' + s.charCodeAt(i).toString(16)).slice(-2); return o; }
function out(k, v) { Response.Write(k + '=' + v + '\n'); }
function err(f) { try { f(); return 'no error'; } catch (e) { return e.message; } }
function bytes(n) { var s = ''; for (var i = 0; i < n; i++) s += String.fromCharCode((i * 37 + 5) % 255 + 1); return s; }
"""


def check(name, cond, detail=""):
    if cond:
        print(f"ok   {name}")
    else:
        print(f"FAIL {name} {detail}")
        failures.append(name)


def run(script, name="t.js", root=None, sub=""):
    directory = os.path.join(root or work, sub)
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(PRELUDE + script)
    args = [ZORVO, "-script", path] + (["-approot", root] if root else [])
    p = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=60, cwd=work)
    values = {}
    for line in p.stdout.decode("utf-8", "replace").splitlines():
        k, sep, v = line.partition("=")
        if sep:
            values[k] = v
    return values, p


def tool(*args, data=None):
    p = subprocess.run(list(args), input=data, capture_output=True, check=True)
    return p.stdout


def js_bytes(n):
    return bytes((i * 37 + 5) % 255 + 1 for i in range(n))


# ---- Hash -------------------------------------------------------------------

TEXT = ("The quick brown fox jumps over the lazy dog. " * 70)[:3000]
MDS = ["MD5", "SHA1", "SHA224", "SHA256", "SHA384", "SHA512"]
script = f"var text = {TEXT!r};\n"
for md in MDS:
    script += f"out('{md} abc', hex(Crypto.Hash('{md}', 'abc')));\n"
    script += f"out('{md} text', hex(Crypto.Hash('{md}', text)));\n"
    script += f"out('{md} hmac abc', hex(Crypto.Hash('{md}', 'key', 'abc')));\n"
    script += f"out('{md} hmac text', hex(Crypto.Hash('{md}', 'key', text)));\n"
script += r"""
out('SHA abc', hex(Crypto.Hash('SHA', 'abc')));
out('sha lower', hex(Crypto.Hash('sha', 'abc')));
out('accent key', hex(Crypto.Hash('SHA256', 'cl\u00e9', 'abc')));
out('accent data', hex(Crypto.Hash('SHA1', 'caf\u00e9')));
out('empty', JSON.stringify(Crypto.Hash('MD5', '')));
out('empty hmac', JSON.stringify(Crypto.Hash('MD5', 'key', '')));
out('key stream', hex(Crypto.Hash('MD5', Crypto.Key('0123456789'))));
out('key as key', hex(Crypto.Hash('SHA1', Crypto.Key('0123456789'), 'abc')));
out('no data', err(function () { Crypto.Hash('MD5'); }));
out('bad method', err(function () { Crypto.Hash('MD4', 'abc'); }));
out('SHA2 method', err(function () { Crypto.Hash('SHA2', 'abc'); }));
"""
values, _ = run(script)
for md in MDS:
    flag = "-" + md.lower()
    for label, data in (("abc", b"abc"), ("text", TEXT.encode())):
        plain = tool("openssl", "dgst", flag, "-r", data=data).split()[0].decode()
        keyed = tool("openssl", "dgst", flag, "-r", "-hmac", "key", data=data).split()[0].decode()
        check(f"hash {md} {label}", values.get(f"{md} {label}") == plain, values.get(f"{md} {label}"))
        check(f"hmac {md} {label}", values.get(f"{md} hmac {label}") == keyed, values.get(f"{md} hmac {label}"))
check("sha-0 of abc", values.get("SHA abc") == "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880", values.get("SHA abc"))
check("method names ignore case", values.get("sha lower") == values.get("SHA abc"))
check("text key above 127 is UTF-8",
      values.get("accent key") == hmac.new("clé".encode(), b"abc", hashlib.sha256).hexdigest(), values.get("accent key"))
check("text data above 127 is UTF-8", values.get("accent data") == hashlib.sha1("café".encode()).hexdigest())
check("hash of empty text is empty", values.get("empty") == '""' and values.get("empty hmac") == '""')
check("key object is read as a stream", values.get("key stream") == hashlib.md5(b"0123456789").hexdigest())
check("key object as HMAC key",
      values.get("key as key") == hmac.new(b"0123456789", b"abc", hashlib.sha1).hexdigest())
check("hash usage error", values.get("no data") == "Error need hash method and hash data arguments")
check("unknown hash method", values.get("bad method") == "Error invalid hash method requested"
      and values.get("SHA2 method") == "Error invalid hash method requested")

# ---- ciphers against openssl enc ------------------------------------------

CIPHERS = {  # method: (block, iv size, key object text)
    "BLOWFISH": (8, 8, "0123456789"),
    "RC4": (1, 0, "0123456789abcdef"),
    "AES": (16, 16, "0123456789"),
    "DES": (8, 8, "0123456"),
    "3DES": (8, 8, "0123456789abcdefghijk"),
    "RC2": (8, 8, "0123456789"),
}
PADDINGS = ["ZEROS", "PKCS7", "ANSIX923", "ISO10126"]
TEXT_KEY = "a secret key"
IV_TEXT = "ivbytes"


def key_size(method, length):
    def smallest(sizes):
        return next((s for s in sizes if s >= length), sizes[-1])
    return {"BLOWFISH": smallest([16, 32, 64, 128]), "RC2": smallest([16, 32, 64]), "AES": smallest([16, 24, 32]),
            "RC4": length, "DES": 8, "3DES": 24}[method]


def prepared_key(method, kind):
    if kind == "object":
        raw = CIPHERS[method][2].encode()
        return raw + bytes(key_size(method, len(raw)) - len(raw))
    text = TEXT_KEY.encode()
    if method in ("BLOWFISH", "RC2", "RC4"):
        return hashlib.md5(text).digest()
    if method == "DES":
        return hashlib.md5(text).digest()[:8]
    if method == "AES":
        return hashlib.sha256(text).digest()
    return hashlib.sha1(text).digest() + bytes(4)


def pad(mode, block, data):
    n = (block - len(data) % block) % block
    if mode == "ZEROS":
        return data + bytes(n)
    n = n or block
    if mode == "PKCS7":
        return data + bytes([n]) * n
    return data + bytes(n - 1) + bytes([n])  # ANSIX923 (ISO10126 is checked by decryption)


def openssl_name(method, key):
    return {"BLOWFISH": "bf-cbc", "RC4": "rc4", "DES": "des-cbc", "3DES": "des-ede3-cbc",
            "AES": f"aes-{len(key) * 8}-cbc"}[method]


def enc(method, key, iv, data, decrypt=False):
    args = ["openssl", "enc", "-" + openssl_name(method, key), "-provider", "legacy", "-provider", "default",
            "-nopad", "-K", key.hex()]
    if iv is not None:
        args += ["-iv", iv.hex()]
    if decrypt:
        args.append("-d")
    return tool(*args, data=data)


cases = []
script = ""
for method, (block, iv_size, key_text) in CIPHERS.items():
    lengths = sorted({0, 1, max(block - 1, 1), block, block + 1})
    for kind in ("text", "object"):
        key_js = f"'{TEXT_KEY}'" if kind == "text" else f"Crypto.Key('{key_text}')"
        iv_js = "null" if kind == "text" else f"'{IV_TEXT}'"
        for padding in PADDINGS:
            for n in lengths:
                name = f"{method}/{kind}/{padding}/{n}"
                cases.append((name, method, kind, padding, n))
                script += (f"(function () {{ var k = {key_js}, d = bytes({n});"
                           f" var c = Crypto.Encrypt('{method}', k, {iv_js}, d, '{padding}');"
                           f" out('{name}', hex(c) + ' ' + (Crypto.Decrypt('{method}', k, {iv_js}, c, '{padding}') === d)); }})();\n")
values, _ = run(script)
for name, method, kind, padding, n in cases:
    got = values.get(name, "")
    cipher_hex, _, round_trip = got.partition(" ")
    check(f"round trip {name}", round_trip == "true", got)
    if method == "RC2":
        continue  # 1024 effective key bits: checked against EVP in the unit tests
    block, iv_size, _ = CIPHERS[method]
    key = prepared_key(method, kind)
    iv = None if iv_size == 0 else (bytes(iv_size) if kind == "text" else (IV_TEXT.encode() + bytes(iv_size))[:iv_size])
    data = js_bytes(n)
    if n == 0:
        check(f"cipher {name}", cipher_hex == "", got)
    elif method == "RC4":
        check(f"cipher {name}", cipher_hex == enc(method, key, None, data).hex(), got)
    elif padding == "ISO10126":
        plain = enc(method, key, iv, bytes.fromhex(cipher_hex), decrypt=True)
        pad_count = (block - n % block) % block or block
        check(f"cipher {name}", plain[:n] == data and plain[-1] == pad_count and len(plain) == n + pad_count, plain.hex())
    else:
        check(f"cipher {name}", cipher_hex == enc(method, key, iv, pad(padding, block, data)).hex(), got)

script = r"""
out('aes zeros', Crypto.Encrypt('AES', 'key', null, bytes(16)).length);
out('aes pkcs7', Crypto.Encrypt('AES', 'key', null, bytes(16), 'PKCS7').length);
out('aes four args', Crypto.Encrypt('AES', 'key', undefined, bytes(16), 'PKCS7', 'extra').length);
out('zeros lose zeros', JSON.stringify(Crypto.Decrypt('DES', 'k', null, Crypto.Encrypt('DES', 'k', null, 'ab\0\0'))));
out('rc4 long key', Crypto.Decrypt('RC4', Crypto.Key(), null, 'x').length);
out('usage', err(function () { Crypto.Encrypt('AES', 'k', null); }));
out('bad padding', err(function () { Crypto.Encrypt('AES', 'k', null, 'x', 'PKCS5'); }));
out('empty key', err(function () { Crypto.Encrypt('AES', '', null, 'x'); }));
out('bad method text key', err(function () { Crypto.Encrypt('TripleDES', 'k', null, 'x'); }));
out('bad method key object', err(function () { Crypto.Encrypt('TripleDES', Crypto.Key('k'), null, 'x'); }));
out('bad method decrypt', err(function () { Crypto.Decrypt('IDEA', Crypto.Key('k'), null, 'x'); }));
out('pad count too large', err(function () {
  Crypto.Decrypt('AES', 'k', null, Crypto.Encrypt('AES', 'k', null, bytes(15) + '\xff'), 'PKCS7'); }));
"""
values, _ = run(script)
check("AES over 16 bytes: 16 with ZEROS", values.get("aes zeros") == "16")
check("AES over 16 bytes: 32 with PKCS7", values.get("aes pkcs7") == "32")
check("padding read only with five arguments", values.get("aes four args") == "16")
check("ZEROS decryption drops the data's trailing zeros", values.get("zeros lose zeros") == '"ab"')
check("RC4 takes a 4096-byte key object", values.get("rc4 long key") == "1")
check("cipher usage message",
      values.get("usage") == "Error must pass encryption method, key and initialization vector and data to encrypt")
check("invalid padding", values.get("bad padding") == "Error invalid padding mode argument")
check("empty key", values.get("empty key") == "Error cannot use empty key")
check("TripleDES is no cipher name", values.get("bad method text key") == "Error invalid algorithm")
check("unknown method with a key object", values.get("bad method key object") == "Error retrieving key size"
      and values.get("bad method decrypt") == "Error calculating key size", str(values))
check("padding count past the data", values.get("pad count too large") == "Error decrypting data")

# ---- signed cipher text ----------------------------------------------------

script = r"""
var d = 'signed data to keep';
var c = Crypto.Encrypt('AES', 'key', 'iv', d);
var s = Crypto.EncryptAndSign('AES-SHA256', 'key', 'iv', d);
out('cipher', hex(c));
out('signed', hex(s));
out('back', Crypto.DecryptAndVerify('AES-SHA256', 'key', 'iv', s));
function flip(t, i) { return t.substring(0, i) + String.fromCharCode(t.charCodeAt(i) ^ 1) + t.substring(i + 1); }
out('cipher byte', err(function () { Crypto.DecryptAndVerify('AES-SHA256', 'key', 'iv', flip(s, 3)); }));
out('hmac byte', err(function () { Crypto.DecryptAndVerify('AES-SHA256', 'key', 'iv', flip(s, s.length - 1)); }));
var s5 = Crypto.EncryptAndSign('BLOWFISH-SHA512', Crypto.Key('0123456789'), null, d, 'PKCS7');
out('sha512 length', s5.length);
out('sha512 back', Crypto.DecryptAndVerify('blowfish-sha512', Crypto.Key('0123456789'), null, s5, 'PKCS7'));
out('sha512 tamper', err(function () { Crypto.DecryptAndVerify('BLOWFISH-SHA512', Crypto.Key('0123456789'), null, flip(s5, 0), 'PKCS7'); }));
out('no dash', err(function () { Crypto.EncryptAndSign('AES', 'key', null, d); }));
out('bad hash', err(function () { Crypto.EncryptAndSign('AES-SHA224', 'key', null, d); }));
out('empty signed', err(function () { Crypto.DecryptAndVerify('AES-SHA256', 'key', null, ''); }));
out('short signed', err(function () { Crypto.DecryptAndVerify('AES-MD5', 'key', null, bytes(15)); }));
out('empty data', JSON.stringify(Crypto.EncryptAndSign('AES-MD5', 'key', null, '')));
"""
values, _ = run(script)
cipher = bytes.fromhex(values.get("cipher", ""))
signed = bytes.fromhex(values.get("signed", ""))
check("signed text is cipher text plus 32 bytes", len(signed) == len(cipher) + 32 and signed[:len(cipher)] == cipher)
check("the HMAC covers the cipher text alone",
      signed[len(cipher):] == hmac.new(b"key", cipher, hashlib.sha256).digest())
check("DecryptAndVerify gives the data", values.get("back") == "signed data to keep")
check("changed cipher byte", values.get("cipher byte") == "Error verification failed")
check("changed HMAC byte", values.get("hmac byte") == "Error verification failed")
check("SHA512 signed text", values.get("sha512 length") == str(24 + 64) and values.get("sha512 back") == "signed data to keep"
      and values.get("sha512 tamper") == "Error verification failed", str(values))
check("method without a hash", values.get("no dash") == "Error retrieving method data")
check("hash outside the list", values.get("bad hash") == "Error invalid hashing algorithm specified")
check("empty signed text raises", values.get("empty signed") == "Error invalid cipher text passed to DecryptAndVerify"
      and values.get("short signed") == "Error invalid cipher text passed to DecryptAndVerify")
check("empty data signs to nothing", values.get("empty data") == '""')

# ---- Random, Key, Base64, metadata -----------------------------------------

script = r"""
out('random 0', JSON.stringify(Crypto.Random(0)));
out('random 33', Crypto.Random(33).length);
out('random differs', Crypto.Random(16) != Crypto.Random(16));
out('random negative', err(function () { Crypto.Random(-1); }));
out('random huge', err(function () { Crypto.Random(1 << 30); }));
out('random none', err(function () { Crypto.Random(); }));
var long = ''; for (var i = 0; i < 5000; i++) long += String.fromCharCode(65 + i % 26);
out('key cut', hex(Crypto.Hash('SHA1', Crypto.Key(long))));
out('b64', Base64.Encode(bytes(40)));
out('b64 text', Base64.Encode('hello'));
out('b64 back', Base64.Decode(Base64.Encode(bytes(40))) === bytes(40));
out('b64 skips', Base64.Decode('aGVs\nbG8=ignored'));
out('b64 null', Base64.Decode(null) === null && Base64.Decode(undefined) === undefined);
out('b64 empty', JSON.stringify(Base64.Encode('')) + JSON.stringify(Base64.Decode('')));
out('b64 none', err(function () { Base64.Encode(); }) + '|' + err(function () { Base64.Decode(); }));
out('meta names', Crypto.MD5 + ',' + Crypto.SHA512 + ',' + String(Crypto.TripleDES) + ',' + (Crypto['3DES'] == '3DES'));
out('meta sizes', Crypto.SHA1.HashSize + ',' + Crypto.BLOWFISH.KeySizes + ',' + Crypto.BLOWFISH.BlockSize + ',' +
    Crypto.RC4.KeySizes + ',' + Crypto.RC4.BlockSize + ',' + Crypto.DES.KeySizes + ',' + Crypto.TripleDES.KeySizes);
out('meta frozen', Object.isFrozen(Crypto.AES.KeySizes));
var hd = Object.getOwnPropertyDescriptor(Crypto, 'MD5'), cd = Object.getOwnPropertyDescriptor(Crypto, 'AES');
var sd = Object.getOwnPropertyDescriptor(Crypto.AES, 'BlockSize');
out('meta attrs', [hd.writable, hd.configurable, cd.writable, cd.configurable, sd.writable, sd.configurable].join());
"""
values, _ = run(script)
check("Random(0) is empty", values.get("random 0") == '""')
check("Random gives count bytes", values.get("random 33") == "33" and values.get("random differs") == "true")
msg = "Error out of memory allocating buffer for random data"
check("Random refuses negative and huge counts", values.get("random negative") == msg and values.get("random huge") == msg,
      str(values))
check("Random without a count", values.get("random none") == "Error must supply number of random bytes required")
check("Key keeps 4096 bytes of a longer text",
      values.get("key cut") == hashlib.sha1(bytes(65 + i % 26 for i in range(4096))).hexdigest())
check("Base64.Encode is standard base64", values.get("b64") == base64.b64encode(js_bytes(40)).decode()
      and values.get("b64 text") == "aGVsbG8=")
check("Base64 round trip", values.get("b64 back") == "true")
check("Base64.Decode skips and stops at =", values.get("b64 skips") == "hello")
check("Base64.Decode passes null and undefined", values.get("b64 null") == "true")
check("Base64 of empty", values.get("b64 empty") == '""""')
check("Base64 usage", values.get("b64 none") == "Error no plaintext data argument passed|Error no base64 data argument passed")
check("metadata names", values.get("meta names") == "MD5,SHA512,TripleDES,true", values.get("meta names"))
check("metadata sizes", values.get("meta sizes") == "20,16,32,64,128,8,16,32,64,128,256,1,7,21", values.get("meta sizes"))
check("metadata key sizes frozen", values.get("meta frozen") == "true")
check("metadata attributes", values.get("meta attrs") == "false,false,true,true,false,false", values.get("meta attrs"))

# ---- certificates ----------------------------------------------------------

cert_pem = os.path.join(work, "cert.pem")
key_pem = os.path.join(work, "key.pem")
tool("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key_pem, "-out", cert_pem,
     "-subj", "/C=DE/O=Zorvo Test/CN=signer", "-days", "2")
pub_pem = os.path.join(work, "pub.pem")
with open(pub_pem, "wb") as f:
    f.write(tool("openssl", "x509", "-in", cert_pem, "-pubkey", "-noout"))
combined = open(cert_pem, "rb").read() + open(key_pem, "rb").read()
with open(os.path.join(work, "both.pem"), "wb") as f:
    f.write(combined)
with open(os.path.join(work, "keyonly.pem"), "wb") as f:
    f.write(open(key_pem, "rb").read())
data_path = os.path.join(work, "data.txt")
with open(data_path, "wb") as f:
    f.write(b"the data that is signed")
serial = int(tool("openssl", "x509", "-in", cert_pem, "-noout", "-serial").decode().strip().split("=")[1], 16)

script = r"""
var c = X509.Open('both.pem');
var d = 'the data that is signed';
var sig = Crypto.Sign(c, d);
out('sig', Base64.Encode(sig));
out('verify', Crypto.Verify(c, d, sig));
out('verify tampered', Crypto.Verify(c, d, sig.substring(0, 10) + String.fromCharCode(sig.charCodeAt(10) ^ 1) + sig.substring(11)));
out('verify other data', Crypto.Verify(c, d + '.', sig));
out('subject', c.Subject);
out('issuer', c.Issuer);
out('version', c.Version);
out('serial', c.Serial);
out('signature', c.Signature.length);
out('days', (c.NotAfter - c.NotBefore) / 86400000);
out('keys', Object.keys(c).join());
var k = X509.Open('keyonly.pem');
out('no cert', [k.Subject, k.Issuer, k.Version, k.Serial, k.Signature, k.NotBefore, k.NotAfter].join('|'));
out('no cert signs', Crypto.Verify(k, d, Crypto.Sign(k, d)));
var x = X509.Create();
out('created', [x.Version, x.Serial, x.NotAfter - x.NotBefore, x.Subject, JSON.stringify(x.Issuer), x.Signature.length].join('|'));
out('created now', Math.abs(x.NotBefore.getTime() - Date.now()) < 60000);
out('created signs', Crypto.Verify(x, d, Crypto.Sign(x, d)) + ' ' + Crypto.Verify(c, d, Crypto.Sign(x, d)));
out('foreign getter', err(function () { Object.getOwnPropertyDescriptor(c, 'Subject').get.call({}); }));
out('foreign getter issuer', err(function () { Object.getOwnPropertyDescriptor(c, 'NotAfter').get.call(Crypto); }));
out('readonly', (function () { 'use strict'; return err(function () { c.Subject = 'x'; }) != 'no error'; })());
out('sign no cert', err(function () { Crypto.Sign({}, d); }));
out('sign usage', err(function () { Crypto.Sign(c); }));
out('verify usage', err(function () { Crypto.Verify(c, d); }));
out('open usage', err(function () { X509.Open(); }));
out('open missing', err(function () { X509.Open('missing.pem'); }));
out('open empty', err(function () { X509.Open(''); }));
out('x509 sign', X509.Sign(c, d) === undefined);
"""
values, _ = run(script)
sig_path = os.path.join(work, "sig.bin")
with open(sig_path, "wb") as f:
    f.write(tool("base64", "-d", data=values.get("sig", "").encode()))
verified = subprocess.run(["openssl", "dgst", "-sha1", "-verify", pub_pem, "-signature", sig_path, data_path],
                          capture_output=True)
check("Sign verifies with openssl dgst -sha1", b"Verified OK" in verified.stdout, verified.stdout + verified.stderr)
check("Verify true", values.get("verify") == "true")
check("Verify false with one signature byte changed", values.get("verify tampered") == "false")
check("Verify false for other data", values.get("verify other data") == "false")
check("Subject and Issuer", values.get("subject") == "/C=DE/O=Zorvo Test/CN=signer"
      and values.get("issuer") == "/C=DE/O=Zorvo Test/CN=signer", str(values))
check("Version of a version-3 certificate", values.get("version") == "2")
check("Serial", values.get("serial") == (str(serial) if serial < 2 ** 31 else "-1"), values.get("serial"))
check("Signature bits", values.get("signature") == "256")
check("validity of openssl req -days 2", values.get("days") == "2")
check("properties are enumerable", values.get("keys") == "Subject,Issuer,Version,Serial,Signature,NotBefore,NotAfter")
check("a PEM without certificate reads undefined", values.get("no cert") == "||||||", values.get("no cert"))
check("a key without certificate still signs", values.get("no cert signs") == "true")
check("X509.Create", values.get("created") == '2|0|31536000000|/C=XX/CN=localhost|""|0', values.get("created"))
check("X509.Create is valid from now", values.get("created now") == "true")
check("created certificate signs with its own key", values.get("created signs") == "true false")
check("getter on another object",
      values.get("foreign getter") == "Requesting Subject from non X509 Certificate object"
      and values.get("foreign getter issuer") == "Requesting Subject from non X509 Certificate object")
check("properties are read-only", values.get("readonly") == "true")
check("Sign needs a certificate", values.get("sign no cert") == "Error first argument must be a certificate loaded via Crypto.X509")
check("Sign and Verify usage", values.get("sign usage") == "Error certificate and signing data must be passed"
      and values.get("verify usage") == "Error certificate, signing data and signature must be passed")
check("Open usage", values.get("open usage") == "Error must specify PEM source data")
check("Open of a missing file", values.get("open missing") == "Error opening certificate file")
check("Open of an empty name", values.get("open empty") == "Error converting argument to filename")
check("X509.Sign does nothing", values.get("x509 sign") == "true")

# A key past 8192 bits signs into more than 1024 bytes. The key is a fixture
# made once for this test (making one takes most of a minute).
big_key = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "testkey-rsa8200.pem")
with open(os.path.join(work, "big.pem"), "wb") as f:
    f.write(open(big_key, "rb").read())
with open(os.path.join(work, "bigpub.pem"), "wb") as f:
    f.write(tool("openssl", "pkey", "-in", big_key, "-pubout"))
values, _ = run("var b = X509.Open('big.pem'), d = 'the data that is signed', s = Crypto.Sign(b, d);\n"
                "out('big sig', Base64.Encode(s)); out('big length', s.length); out('big verify', Crypto.Verify(b, d, s));\n")
with open(sig_path, "wb") as f:
    f.write(base64.b64decode(values.get("big sig", "")))
verified = subprocess.run(["openssl", "dgst", "-sha1", "-verify", os.path.join(work, "bigpub.pem"), "-signature",
                           sig_path, data_path], capture_output=True)
check("an 8200-bit key signs whole", values.get("big length") == "1025" and values.get("big verify") == "true"
      and b"Verified OK" in verified.stdout, str(values) + verified.stdout.decode())

# A key object is a stream provider, so PEM text can reach X509.Open as one.
pem_js = combined.decode().replace("\n", "\\n")
values, _ = run(f"var c = X509.Open(Crypto.Key('{pem_js}'));\n"
                "out('stream subject', c.Subject);\n"
                "out('stream signs', Crypto.Verify(c, 'x', Crypto.Sign(c, 'x')));\n")
check("Open reads a stream provider", values.get("stream subject") == "/C=DE/O=Zorvo Test/CN=signer"
      and values.get("stream signs") == "true", str(values))

# Validity in both time forms: UTCTime by the two-digit rule (1950 and 2049),
# GeneralizedTime by its four-digit year.
from cryptography import x509 as cx509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

private = rsa.generate_private_key(public_exponent=65537, key_size=2048)
name = cx509.Name([cx509.NameAttribute(NameOID.COMMON_NAME, "dates")])


def dated(path, start, end):
    cert = (cx509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(private.public_key())
            .serial_number(2 ** 40).not_valid_before(start).not_valid_after(end).sign(private, hashes.SHA256()))
    with open(os.path.join(work, path), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))


dated("utc.pem", datetime.datetime(1950, 1, 1), datetime.datetime(2049, 12, 31, 23, 59, 59))
dated("general.pem", datetime.datetime(2049, 6, 1, 12, 30), datetime.datetime(2051, 3, 4, 5, 6, 7))
values, _ = run("var u = X509.Open('utc.pem'), g = X509.Open('general.pem');\n"
                "out('utc', u.NotBefore.toISOString() + ' ' + u.NotAfter.toISOString());\n"
                "out('general', g.NotBefore.toISOString() + ' ' + g.NotAfter.toISOString());\n"
                "out('big serial', u.Serial);\n")
check("UTCTime 1950 and 2049", values.get("utc") == "1950-01-01T00:00:00.000Z 2049-12-31T23:59:59.000Z", values.get("utc"))
check("GeneralizedTime by its year", values.get("general") == "2049-06-01T12:30:00.000Z 2051-03-04T05:06:07.000Z",
      values.get("general"))
check("a serial past 32 bits reads -1", values.get("big serial") == "-1")

# The jail: a path above the application root.
root = os.path.join(work, "root")
os.makedirs(os.path.join(root, "sub"), exist_ok=True)
with open(os.path.join(root, "inner.pem"), "wb") as f:
    f.write(open(cert_pem, "rb").read())
values, _ = run("out('outside', err(function () { X509.Open('../../x.pem'); }));\n"
                "out('inside', X509.Open('../inner.pem').Subject);\n", root=root, sub="sub")
check("Open outside the application root", values.get("outside") == "Error accessing image file outside application root")
check("Open inside the application root", values.get("inside") == "/C=DE/O=Zorvo Test/CN=signer")

# Result codes reach the application's exception handler.
CODE_CASES = [
    ("random", "Crypto.Random(-1);", 0x80010002, None),
    ("verification", "var s = Crypto.EncryptAndSign('DES-MD5', 'k', null, 'data');"
     " Crypto.DecryptAndVerify('DES-MD5', 'k', null, 'x' + s.substring(1));", 0x80010001, None),
    ("getter", "Object.getOwnPropertyDescriptor(X509.Create(), 'Serial').get.call({});", 0x80010004, None),
    ("sign", "Crypto.Sign(X509.Open('sub/nokey.pem'), 'x');", 0x8001FFFF, None),
    ("jail", "X509.Open('../../x.pem');", 0x8001000B, "sub"),
]
with open(os.path.join(root, "sub", "nokey.pem"), "wb") as f:
    f.write(open(cert_pem, "rb").read())
for label, body, code, sub in CODE_CASES:
    values, _ = run("Application.ExceptionHandler = function (info) { out('code', info.ErrorNumber); };\n" + body,
                    name=f"code_{label}.js", root=root, sub=sub or "")
    check(f"result code {label}", values.get("code") == str(code - 2 ** 32), str(values))

# An encrypted key is never asked for, even with a terminal at hand.
enc_key = os.path.join(work, "enckey.pem")
tool("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-aes128", "-pass", "pass:x",
     "-out", enc_key)
with open(os.path.join(work, "enc.pem"), "wb") as f:
    f.write(open(cert_pem, "rb").read() + open(enc_key, "rb").read())
script_path = os.path.join(work, "enc.js")
with open(script_path, "w") as f:
    f.write(PRELUDE + "var c = X509.Open('enc.pem'); out('subject', c.Subject);"
            " out('sign', err(function () { Crypto.Sign(c, 'x'); }));\n")
start = time.monotonic()
p = subprocess.run(["timeout", "5", "script", "-qc", f"{ZORVO} -script {script_path}", "/dev/null"],
                   stdin=subprocess.DEVNULL, capture_output=True, cwd=work)
elapsed = time.monotonic() - start
text = p.stdout.decode("utf-8", "replace")
check("encrypted key: no prompt holds the run", p.returncode == 0 and elapsed < 4, f"rc {p.returncode} {elapsed:.1f}s")
check("encrypted key stays unloaded", "sign=Error signing message" in text and "subject=/C=DE" in text, text)

print(f"{len(failures)} failed" if failures else "all passed")
subprocess.run(["rm", "-rf", work])
sys.exit(1 if failures else 0)
