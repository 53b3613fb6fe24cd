/*
 * Signs and sends listings and withdrawals, and reads the whole list back with a verdict on each
 * listing. The text that is signed and the JSON that travels are built separately: Canonical
 * writes the first through quote, EntryJSON the second, and a reader rebuilds the first from the
 * decoded fields before Verify checks the signature. Requests go through exchange, which turns
 * transport failures into errors but returns an HTTP refusal as an ordinary Reply, so send and
 * List judge the status themselves. Replies are decoded by ParseList through Reader. The calls
 * share no state except the one-time libcurl start-up.
 */
#include "engine/directory/directory.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/base/processors.h"
#include "engine/json/json.h"
#include "engine/keys/keys.h"

namespace quorl::directory {

namespace b = quorl::base;

namespace {

// ------------------------------------------------------- the signed text

void hex4(std::string& out, uint32_t v) {
  static constexpr char digits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(v >> shift) & 15];
}

// A JSON string literal by the rules every publisher and reader must share
// byte for byte; see Canonical.
void quote(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and
    // would pass the ASCII test below.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': hex4(out, c); break;
        default:
          if (c < 0x20) hex4(out, c);
          else out += static_cast<char>(c);
      }
      continue;
    }
    // The lead byte gives the sequence length; 0 marks a byte that cannot start one, such as a
    // stray continuation byte. For length 0 the value taken on the next line is meaningless, but
    // ok is already false.
    const size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    uint32_t r = n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    // The length test comes before the loop so that a sequence cut off by the end of the text is
    // never read past it. For E2 82 at the end, n is 3 with two bytes left: E2 is escaped, then 82
    // is looked at alone and escaped too.
    bool ok = n != 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      r = (r << 6) | (cc & 0x3F);
    }
    // The smallest code point that needs each length, indexed by n. It rejects overlong forms: C0
    // 80 decodes to 0, which is below 0x80. The test that follows also drops surrogates, so ED A0
    // 80 (0xD800) gives three escapes, one per byte.
    static constexpr uint32_t minFor[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && r >= minFor[n] && r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF);
    if (!ok) {
      // One escape per offending byte; what follows is looked at afresh.
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) hex4(out, r);
    else out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
}

// ------------------------------------------------------------- decoding

// Reads the fields of a decoded listing; the first mistyped key is kept in
// `err` and the rest is still read (the caller discards the result).
struct Reader {
  // Set once by fail and not overwritten, so it names the first problem. It must be tested before
  // a decoded value is used, since the getters return an empty text or 0 after a failure.
  b::Error err;

  std::string text(const json::Value& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return {};
    if (!it->is_string()) return fail(b::Sprintf("directory: %q is not a text", key)), std::string();
    return it->get<std::string>();
  }
  int64_t integer(const json::Value& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return 0;
    // A number with a fraction is refused, and so is an unsigned one above INT64_MAX, which would
    // otherwise turn into a different value when read as int64_t.
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)))
      return fail(b::Sprintf("directory: %q is not a 64-bit integer", key)), 0;
    return it->get<int64_t>();
  }
  Listing listing(const json::Value& v) {
    Listing l;
    if (!v.is_object()) return fail("directory: a listing is not a JSON object"), l;
    // A missing or null entry is no decoding error; it leaves the fields at their defaults, and
    // the listing then fails in Verify, because an empty node id matches no key.
    if (auto it = v.find("entry"); it != v.end() && !it->is_null()) {
      if (!it->is_object()) return fail("directory: \"entry\" is not an object"), l;
      Entry& e = l.Entry;
      e.NodeID = text(*it, "node_id");
      e.Library = text(*it, "library");
      e.Description = text(*it, "description");
      e.Address = text(*it, "address");
      e.Nodes = integer(*it, "nodes");
      e.PublishedAt = integer(*it, "published_at");
    }
    l.PubKey = text(v, "pubkey");
    l.Sig = text(v, "sig");
    return l;
  }

 private:
  void fail(std::string msg) {
    if (!err) err = b::Error::New(std::move(msg));
  }
};

// ---------------------------------------------------------------- HTTP

void curlInit() {
  // Calls may arrive on several threads at once, and libcurl's global set-up must not run twice in
  // parallel; call_once makes late callers wait until the first has finished.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Reply {
  long status = 0;
  std::string statusLine;  // "409 Conflict"
  std::string body;        // at most the limit asked for
};

// What onBody needs to know for one transfer. `stopped` is how exchange tells a deliberate cut
// from a real write failure, since libcurl reports both as CURLE_WRITE_ERROR.
struct Sink {
  CURL* curl = nullptr;
  Reply* rep = nullptr;
  size_t limit = 0;
  bool only2xx = false;  // a refusal's body is not wanted at all
  bool stopped = false;  // the body was cut on purpose
};

// Called by libcurl once per header line, with text that is not null-terminated. "HTTP/1.1 409
// Conflict" is kept as "409 Conflict". Each new status line replaces the one before, so an interim
// reply does not hide the final one. Returning anything but the full size would abort the
// transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* rep = static_cast<Reply*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    const size_t sp = line.find(' ');
    rep->statusLine = sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
  }
  return size * n;
}

// Called by libcurl for each piece of the body; returning less than the piece's length ends the
// transfer. With a limit of 200 and pieces of 150 and 80 bytes, the second finds room for 50,
// stores those and stops.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (s->only2xx) {
    long code = 0;
    curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200 || code > 299) {
      s->stopped = true;
      return 0;
    }
  }
  // Cannot wrap below zero: no branch lets the body grow past the limit. The comparison below is
  // strict, so a body of exactly the limit is read to its end without being marked as cut.
  const size_t room = s->limit - s->rep->body.size();
  if (len > room) {
    s->rep->body.append(data, room);
    s->stopped = true;
    return 0;
  }
  s->rep->body.append(data, len);
  return len;
}

std::string reasonOf(long code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// The base address without its trailing slashes.
std::string trimBase(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

// Performs one request and returns whatever status the server gave; only a transport failure is an
// error. Without a body the request is libcurl's default GET, and `method` then serves only the
// error text. At most `limit` bytes of the reply are kept, and with only2xx none of a refusal's.
b::Result<Reply> exchange(const char* method, const std::string& url, const std::string* body, size_t limit,
                          bool only2xx) {
  curlInit();
  std::unique_ptr<CURL, EasyFree> c(curl_easy_init());
  if (!c) return b::Failf("%s %q: curl could not start", method, url);
  Reply rep;
  Sink sink{c.get(), &rep, limit, only2xx, false};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Timeout).count()));
  // A service on this machine is never reached through a proxy.
  curl_easy_setopt(c.get(), CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c.get(), CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c.get(), CURLOPT_HEADERDATA, &rep);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &sink);
  // libcurl keeps pointers to this list and to the request body instead of copying them, so both
  // must stay alive until curl_easy_perform returns. That is why the list is declared outside the
  // block that fills it.
  std::unique_ptr<curl_slist, ListFree> headers;
  if (body) {
    curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
    // An empty value removes the header: libcurl then sends the body at once and does not wait for
    // a "100 Continue".
    h = curl_slist_append(h, "Expect:");
    headers.reset(h);
    curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, h);
    // POSTFIELDS alone would make this a POST; the custom method replaces the verb with PUT or
    // DELETE and keeps the body.
    curl_easy_setopt(c.get(), CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  const CURLcode rc = curl_easy_perform(c.get());
  // A write error that onBody caused on purpose still counts as a completed exchange: the status
  // is known and the body holds what was wanted.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.stopped)) {
    const std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return b::Failf("%s %q: %s", method, url, why);
  }
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &rep.status);
  // HTTP/2 status lines carry no phrase.
  if (rep.statusLine.find(' ') == std::string::npos) {
    const std::string reason = reasonOf(rep.status);
    rep.statusLine = reason.empty() ? std::to_string(rep.status) : std::to_string(rep.status) + " " + reason;
  }
  return rep;
}

// Lists shorter than this are checked on the caller's thread alone.
constexpr size_t kCheckAlone = 256;

bool ok2xx(const Reply& r) { return r.status >= 200 && r.status <= 299; }

std::string trimmed(std::string_view s) {
  auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Sends a signed body; any 2xx is success.
b::Status send(const char* method, const std::string& url, const std::string& body) {
  auto rep = exchange(method, url, &body, ErrorBodyLimit, false);
  if (!rep) return b::Fail(rep.error());
  if (ok2xx(*rep)) return b::Ok();
  // The body was cut at ErrorBodyLimit before it is trimmed here, so white space at its start uses
  // up part of the quoted length.
  return b::Failf("the directory answered %s: %s", rep->statusLine, trimmed(rep->body));
}

}  // namespace

// Keys are written in byte order, unlike EntryJSON's field order. Publish signs this text and
// Verify rebuilds it, so a change in order, spacing or escaping makes existing signatures fail.
std::string Canonical(const Entry& e) {
  std::string out;
  out.reserve(160 + e.Description.size() + e.Library.size() + e.Address.size());
  out += "{\"address\":";
  quote(out, e.Address);
  out += ",\"description\":";
  quote(out, e.Description);
  out += ",\"library\":";
  quote(out, e.Library);
  out += ",\"node_id\":";
  quote(out, e.NodeID);
  out += ",\"nodes\":" + std::to_string(e.Nodes);
  out += ",\"published_at\":" + std::to_string(e.PublishedAt);
  out += '}';
  return out;
}

std::string NodeIDOf(std::span<const uint8_t> pub) { return keys::Fingerprint(pub); }

// Two links are checked: the node id ties the entry to the key, and the signature ties the key to
// all six fields. The sizes are tested first, so VerifyOp gets only inputs of the right length.
// The age of PublishedAt is not judged.
b::Status Verify(std::string_view pubHex, std::string_view sigHex, const Entry& e) {
  auto pub = b::HexDecode(pubHex);
  if (!pub || pub->size() != keys::kPublicKeySize) return b::Failf("bad public key");
  auto sig = b::HexDecode(sigHex);
  if (!sig || sig->size() != keys::kSignatureSize) return b::Failf("bad signature");
  if (NodeIDOf(*pub) != e.NodeID) return b::Failf("node id is not the hash of the key");
  if (!keys::VerifyOp(*pub, Canonical(e), *sig)) return b::Failf("signature does not verify");
  return b::Ok();
}

b::Status Publish(std::string_view base, std::span<const uint8_t> seed, std::span<const uint8_t> pub, Entry e) {
  const std::string own = NodeIDOf(pub);
  // The id has to be settled before signing, because it is part of the canonical text.
  if (e.NodeID.empty()) e.NodeID = own;
  if (e.NodeID != own) return b::Failf("the entry's node id is not this node's");
  auto sig = keys::SignOp(seed, Canonical(e));
  if (!sig) return b::Fail(sig.error());
  // The body need not match the signed bytes: the receiver decodes the fields and builds the
  // canonical text anew.
  const std::string body = ListingJSON(Listing{e, b::HexEncode(pub), b::HexEncode(*sig)});
  return send("PUT", trimBase(base) + "/v1/dir/" + e.NodeID, body);
}

b::Status Unpublish(std::string_view base, std::span<const uint8_t> seed, std::span<const uint8_t> pub) {
  // The nonce, such as quorl-dir:1700000000000, is signed as plain text. The same string goes into
  // the body, so the clock must be read only once.
  const std::string nonce = std::string(NonceLabel) + std::to_string(b::NowMillis());
  auto sig = keys::SignOp(seed, nonce);
  if (!sig) return b::Fail(sig.error());
  std::string body = "{\"nonce\":";
  quote(body, nonce);
  body += ",\"pubkey\":\"" + b::HexEncode(pub) + "\",\"sig\":\"" + b::HexEncode(*sig) + "\"}";
  return send("DELETE", trimBase(base) + "/v1/dir/" + NodeIDOf(pub), body);
}

b::Result<std::vector<Listed>> List(std::string_view base) {
  auto rep = exchange("GET", trimBase(base) + "/v1/dir", nullptr, ListLimit, true);
  if (!rep) return b::Fail(rep.error());
  if (!ok2xx(*rep)) return b::Failf("the directory answered %s", rep->statusLine);
  auto listings = ParseList(rep->body);
  if (!listings) return b::Fail(listings.error());
  // Sized in advance so that each thread writes its own elements and nothing is moved or locked
  // while they run.
  std::vector<Listed> out(listings->size());
  auto check = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      Listing& l = (*listings)[i];
      auto st = Verify(l.PubKey, l.Sig, l.Entry);
      out[i].Verified = static_cast<bool>(st);
      if (!st) out[i].Problem = st.error().Message();
      // The entry may be moved out only after Verify has read it.
      out[i].Entry = std::move(l.Entry);
    }
  };
  // A signature check costs far more than decoding its listing: a long
  // list is checked on every processor, each listing in its own place.
  const size_t n = out.size();
  // Gives each thread about 128 listings or more: 1000 listings on 8 processors make 7 workers.
  // The share is rounded up to 143, so the last range would end at 1001 and is clamped to 1000.
  const size_t workers = n < kCheckAlone ? 1 : std::min<size_t>(b::Processors(), n / (kCheckAlone / 2));
  if (workers <= 1) {
    check(0, n);
    return out;
  }
  std::vector<std::thread> pool;
  const size_t share = (n + workers - 1) / workers;
  for (size_t w = 1; w < workers; ++w)
    pool.emplace_back(check, std::min(n, w * share), std::min(n, (w + 1) * share));
  // The calling thread takes the first share itself, so only workers - 1 threads are started. They
  // refer to locals of this function and must be joined before it returns.
  check(0, std::min(n, share));
  for (auto& t : pool) t.join();
  return out;
}

// For transport and display, not for signing; see Canonical for the signed form.
std::string EntryJSON(const Entry& e) {
  std::string out = "{\"node_id\":" + json::QuoteString(e.NodeID);
  out += ",\"library\":" + json::QuoteString(e.Library);
  out += ",\"description\":" + json::QuoteString(e.Description);
  out += ",\"address\":" + json::QuoteString(e.Address);
  out += ",\"nodes\":" + std::to_string(e.Nodes);
  out += ",\"published_at\":" + std::to_string(e.PublishedAt) + "}";
  return out;
}

std::string ListedJSON(const Listed& l) {
  std::string out = "{\"entry\":" + EntryJSON(l.Entry) + ",\"verified\":" + (l.Verified ? "true" : "false");
  if (!l.Problem.empty()) out += ",\"problem\":" + json::QuoteString(l.Problem);
  return out + "}";
}

std::string ListingJSON(const Listing& l) {
  return "{\"entry\":" + EntryJSON(l.Entry) + ",\"pubkey\":" + json::QuoteString(l.PubKey) +
         ",\"sig\":" + json::QuoteString(l.Sig) + "}";
}

b::Result<Listing> ParseListing(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return b::Fail(v.error());
  Reader rd;
  Listing l = rd.listing(*v);
  if (rd.err) return b::Fail(rd.err);
  return l;
}

b::Result<std::vector<Listing>> ParseList(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return b::Fail(v.error());
  if (!v->is_object()) return b::Failf("directory: the list reply is not a JSON object");
  std::vector<Listing> out;
  auto it = v->find("entries");
  if (it == v->end() || it->is_null()) return out;
  if (!it->is_array()) return b::Failf("directory: \"entries\" is not a list");
  out.reserve(it->size());
  Reader rd;
  for (const auto& item : *it) {
    out.push_back(rd.listing(item));
    // One mistyped listing fails the whole reply, whereas in List a bad signature only marks its
    // own listing.
    if (rd.err) return b::Fail(rd.err);
  }
  return out;
}

}  // namespace quorl::directory
