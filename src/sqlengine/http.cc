/*
 * Turns a resource call into an in-process HTTP exchange. The adapter checks the URL and method,
 * builds a request and runs the handler, which may be a router, against a writer that buffers the
 * body. Each flush passes the buffer to the host's sender, and the adapter flushes once more after
 * the handler returns. If the first write comes with neither a status nor a content type, the type
 * is guessed from the leading bytes of that write.
 */
#include "sqlengine/http.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

#include "backend/model/context.h"
#include "base/format.h"
#include "log/log.h"

namespace sqlengine::http {

// All tests come before the insert, so a failed call leaves the table unchanged. An empty handler
// is refused here because calling an empty std::function would throw when a request is served.
base::Error ServeMux::Handle(const std::string& path, Handler handler) {
  if (path.empty()) return base::New("http: invalid pattern");
  if (!handler) return base::New("http: nil handler");
  if (routes_.count(path)) return base::New("http: multiple registrations for " + path);
  routes_.emplace(path, std::move(handler));
  return {};
}

void ServeMux::ServeHTTP(ResponseWriter& w, const Request& r) const {
  auto it = routes_.find(r.Path);
  if (it == routes_.end()) return NotFound(w, r);
  it->second(w, r);
}

void NotFound(ResponseWriter& w, const Request&) {
  auto& h = w.Header();
  // A length set earlier would describe some other body.
  h.erase("Content-Length");
  h["Content-Type"] = {"text/plain; charset=utf-8"};
  h["X-Content-Type-Options"] = {"nosniff"};
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

// ---- content sniffing ----
namespace {

// Vertical tab is not in this set, and IsText counts it as binary.
bool IsWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

bool IsTT(unsigned char c) { return c == ' ' || c == '>'; }

// An HTML signature: letters match either case, and the byte after the
// pattern must be a blank or '>'.
bool MatchHTML(std::string_view data, std::string_view pat) {
  // The extra byte is the terminator: "<B" needs at least three bytes of data.
  if (data.size() < pat.size() + 1) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    auto p = static_cast<unsigned char>(pat[i]);
    auto d = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 turns 'b' (0x62) into 'B' (0x42). It is done only where the pattern has a
    // letter, so '<' and '!' must match exactly.
    if (p >= 'A' && p <= 'Z') d &= 0xDF;
    if (d != p) return false;
  }
  return IsTT(static_cast<unsigned char>(data[pat.size()]));
}

// The mask must be at least as long as the pattern. Where both hold a zero byte, any data byte
// passes, which is how the length field inside a RIFF header is skipped.
bool MatchMasked(std::string_view data, std::string_view mask, std::string_view pat) {
  if (data.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i])) {
      return false;
    }
  }
  return true;
}

bool HasPrefix(std::string_view data, std::string_view p) { return data.substr(0, p.size()) == p; }

// Reads the first four bytes as a big-endian box size, then looks for a brand starting with "mp4"
// at four-byte steps. A size of 0x18 (24) means offsets 8, 16 and 20 are tried; 12 holds a version
// number, not a brand. A box larger than the data at hand is no match.
bool MatchMP4(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t box = (uint32_t(uint8_t(data[0])) << 24) | (uint32_t(uint8_t(data[1])) << 16) |
                 (uint32_t(uint8_t(data[2])) << 8) | uint32_t(uint8_t(data[3]));
  if (box % 4 != 0 || data.size() < box) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;
    if (st + 3 > data.size()) break;
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are allowed, and so are bytes from
// 0x80 up, so UTF-8 passes. Empty data counts as text.
bool IsText(std::string_view data) {
  for (unsigned char b : data) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return false;
  }
  return true;
}

using namespace std::string_view_literals;

// The views point at string literals, which live as long as the program.
struct Masked {
  std::string_view mask, pat, type;
};
struct Exact {
  std::string_view pat, type;
};

}  // namespace

// The first match wins, so the order of the tests matters. Markup is looked for after leading
// blanks, so "  <html>" is still HTML, while the binary signatures must start at byte 0. Empty
// data ends up as text/plain.
std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  size_t ws = 0;
  while (ws < data.size() && IsWS(static_cast<unsigned char>(data[ws]))) ++ws;
  std::string_view trimmed = data.substr(ws);

  static constexpr std::string_view kHTML[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (auto p : kHTML) {
    if (MatchHTML(trimmed, p)) return "text/html; charset=utf-8";
  }
  if (HasPrefix(trimmed, "<?xml")) return "text/xml; charset=utf-8";

  static const Exact kExact1[] = {{"%PDF-", "application/pdf"}, {"%!PS-Adobe-", "application/postscript"}};
  for (const auto& e : kExact1) {
    if (HasPrefix(data, e.pat)) return std::string(e.type);
  }
  // Byte order marks are tested before the text check, which would reject UTF-16 for its zero
  // bytes. The patterns are four bytes long, so shorter data does not match even if the mark is
  // there.
  static const Masked kBOM[] = {
      {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"},
      {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"},
  };
  for (const auto& m : kBOM) {
    if (MatchMasked(data, m.mask, m.pat)) return std::string(m.type);
  }
  // The sv suffix keeps the zero bytes. Without it the icon patterns would end at their first
  // byte, become empty and match everything.
  static const Exact kExact2[] = {
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
  };
  for (const auto& e : kExact2) {
    if (HasPrefix(data, e.pat)) return std::string(e.type);
  }
  if (MatchMasked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv)) {
    return "image/webp";
  }
  if (HasPrefix(data, "\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
  if (HasPrefix(data, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  // Some literals are split because a hex escape takes in every hex digit that follows, so the A
  // of "AIFF" would be read as part of \x00.
  static const Masked kMedia[] = {
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "FORM\x00\x00\x00\x00"
       "AIFF"sv,
       "audio/aiff"},
      {"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "RIFF\x00\x00\x00\x00"
       "AVI "sv,
       "video/avi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"},
  };
  for (const auto& m : kMedia) {
    if (MatchMasked(data, m.mask, m.pat)) return std::string(m.type);
  }
  if (MatchMP4(data)) return "video/mp4";
  if (HasPrefix(data, "\x1A\x45\xDF\xA3"sv)) return "video/webm";
  // The size test comes first because substr throws when the start lies beyond the end.
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  static const Exact kExact3[] = {
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO", "font/otf"},
      {"ttcf", "font/collection"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00"
       "asm"sv,
       "application/wasm"},
  };
  for (const auto& e : kExact3) {
    if (HasPrefix(data, e.pat)) return std::string(e.type);
  }
  if (IsText(trimmed)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// ---- resource writer ----

void callResourceResponseWriter::WriteHeader(int code) {
  // The first status wins. A handler that has begun its body can no longer turn the answer into an
  // error.
  if (wroteHeader_) return;
  Code = code;
  wroteHeader_ = true;
}

size_t callResourceResponseWriter::Write(std::string_view data) {
  if (!wroteHeader_) {
    bool has_type = HeaderMap.count("Content-Type") != 0;
    // With a transfer encoding set, the bytes are in encoded form and would say nothing about the
    // content, so no type is guessed.
    auto te = HeaderMap.find("Transfer-Encoding");
    bool has_te = te != HeaderMap.end() && !te->second.empty() && !te->second.front().empty();
    if (!has_type && !has_te) HeaderMap["Content-Type"] = {DetectContentType(data)};
    WriteHeader(200);
  }
  Body.append(data);
  return data.size();
}

// Write "ab", flush, write "c", flush gives two responses: the status and headers with "ab", then
// code 0 and no headers with "c". The first is sent even with an empty body, so the status always
// goes out.
void callResourceResponseWriter::Flush() {
  if (!wroteHeader_) WriteHeader(200);
  std::optional<backend::CallResourceResponse> pending;
  if (!sentFirstStream_) {
    pending = backend::CallResourceResponse{Code, HeaderMap, Body};
    sentFirstStream_ = true;
  } else if (!Body.empty()) {
    pending = backend::CallResourceResponse{0, {}, Body};
  }
  if (pending) {
    if (auto err = stream_.Send(std::move(*pending))) {
      logging::DefaultLogger()->Error("Failed to send resource response", "error", err);
    }
  }
  // The response took a copy, so without this the next flush would send the same bytes again.
  Body.clear();
}

// ---- adapter ----
namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Checks a URL reference the way a strict parser would reject it, and
// returns its query part (without '?' and fragment).
base::Result<std::string> ParseURLQuery(const std::string& url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7F) {
      return base::New(fmt::format("parse {}: net/url: invalid control character in URL", base::Quote(url)));
    }
  }
  std::string_view rest = url;
  // The fragment is cut before the search for '?', so "a?x=1#b?c" yields the query "x=1".
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view path = rest, query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    path = rest.substr(0, q);
    query = rest.substr(q + 1);
  }
  if (!path.empty() && path.front() == ':') {
    return base::New(fmt::format("parse {}: missing protocol scheme", base::Quote(url)));
  }
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') continue;
    // The bound keeps both digit reads inside the path: "/a%4" fails here and the message quotes
    // "%4". Escapes in the query are not checked.
    if (i + 2 >= path.size() + 0 || !IsHex(path[i + 1]) || !IsHex(path[i + 2])) {
      std::string bad(path.substr(i, std::min<size_t>(3, path.size() - i)));
      return base::New(fmt::format("parse {}: invalid URL escape {}", base::Quote(url), base::Quote(bad)));
    }
  }
  return std::string(query);
}

}  // namespace

// An error is returned only for a bad URL or method, before the handler runs. What the handler
// reports travels as a status through the sender.
base::Error httpResourceHandler::CallResource(const base::Context& ctx, const backend::CallResourceRequest& req,
                                              backend::CallResourceResponseSender& sender) {
  Request r;
  r.HasBody = !req.Body.empty();
  r.Body = req.Body;
  base::Context call_ctx = backend::WithPluginContext(ctx, req.PluginContext);
  if (req.PluginContext.User) call_ctx = backend::WithUser(call_ctx, req.PluginContext.User);
  auto query = ParseURLQuery(req.URL);
  if (!query.ok()) return query.error();
  // The path comes from req.Path; the URL supplies just the query. Path "tables" with URL
  // "tables?x=1" becomes "/tables?x=1", then splits into "/tables" and "x=1". The leading slash
  // matters because the router compares whole paths.
  std::string target = req.Path;
  if (!query.value().empty()) target += "?" + query.value();
  if (target.empty() || target.front() != '/') target.insert(target.begin(), '/');
  if (req.Method.find_first_of(" \t\r\n") != std::string::npos) {
    return base::New(fmt::format("net/http: invalid method {}", base::Quote(req.Method)));
  }
  r.Method = req.Method.empty() ? "GET" : req.Method;
  auto qpos = target.find('?');
  r.Path = target.substr(0, qpos);
  if (qpos != std::string::npos) r.RawQuery = target.substr(qpos + 1);
  r.Header = req.Headers;
  r.Context = call_ctx;
  callResourceResponseWriter w(sender);
  handler_(w, r);
  // Sends whatever is still buffered; a handler that wrote nothing yields an empty 200 response.
  w.Flush();
  return {};
}

}  // namespace sqlengine::http
