// Request framing cases for the listener: the bytes a client sends in one
// go (then it half-closes) and the answers it must get. Rows marked
// `strictPeer` are pure framing questions on which a strict HTTP/1.1 parser
// must agree with ours; the others depend on our own policy (Host check).
#pragma once

#include <string>
#include <vector>

namespace veltrano::server::framing {

struct Case {
  const char* name;
  std::string bytes;
  std::vector<int> statuses;  // every answer, interim ones included, in order
  bool closes = false;        // the last answer ends the connection
  bool strictPeer = true;
};

inline std::string get(const std::string& path, const std::string& extra = "",
                       const std::string& host = "127.0.0.1") {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

inline std::string chunkedPost(const std::string& body) {
  return "POST /api/rules HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + body;
}

inline std::vector<Case> cases() {
  const std::string hidden = get("/api/version");
  return {
      // A chunk extension broken by a bare LF: a lenient reader takes the
      // hidden request below as part of the body, a splitting one answers it.
      {"bare LF in a chunk extension",
       "POST /api/rules HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n2d;\n" +
           std::string(40, 'x') + "\r\n\"yy\r\n6c\r\n" + std::string(36, 'z') +
           "\r\n0\r\n\r\nGET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 7\r\n\r\n\r\n0\r\n\r\n",
       {400},
       true},
      {"bare CR in a chunk extension", chunkedPost("3;a\rb\r\nabc\r\n0\r\n\r\n"), {400}, true},
      {"NUL in a chunk extension", chunkedPost("3;a" + std::string(1, '\0') + "b\r\nabc\r\n0\r\n\r\n"), {400}, true},
      {"chunk size ended by a bare LF", chunkedPost("3\nabc\r\n0\r\n\r\n"), {400}, true},
      {"chunk size with a sign", chunkedPost("+3\r\nabc\r\n0\r\n\r\n"), {400}, true},
      {"chunk size in 0x form", chunkedPost("0x3\r\nabc\r\n0\r\n\r\n"), {400}, true},
      {"chunk extension without a name", chunkedPost("3;\r\nabc\r\n0\r\n\r\n"), {400}, true},
      {"chunk extensions, token and quoted",
       chunkedPost("3;a=b;c=\"d;\\\"e\"\r\nabc\r\n0\r\n\r\n") + hidden, {200, 200}},
      // Whitespace around ";" and tabs around a length are allowed by the
      // grammar; the reference parser refuses them, which only costs a
      // client an answer, so these rows are ours alone.
      {"whitespace around a chunk extension's ;", chunkedPost("3 ; a = b\r\nabc\r\n0\r\n\r\n") + hidden,
       {200, 200}, false, false},
      {"chunk data longer than its size", chunkedPost("3\r\nabcd\r\n0\r\n\r\n"), {400}, true},
      {"request line in a trailer", chunkedPost("3\r\nabc\r\n0\r\nGET /x HTTP/1.1\r\n\r\n"), {400}, true},
      {"trailer value with VT", chunkedPost("3\r\nabc\r\n0\r\nX-T: a\x0b\r\n\r\n"), {400}, true},
      {"folded trailer", chunkedPost("3\r\nabc\r\n0\r\nX-T: a\r\n b\r\n\r\n"), {400}, true},
      {"trailer fields are read", chunkedPost("3\r\nabc\r\n0\r\nX-T: a\r\nX-U: b\r\n\r\n") + hidden, {200, 200}},
      {"Content-Length ending in VT",
       "POST /api/rules HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\x0b\r\n\r\nhello", {400}, true},
      {"Transfer-Encoding ending in VT",
       "POST /api/rules HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\x0b\r\n\r\n0\r\n\r\n", {400}, true},
      {"Content-Length ending in FF",
       "POST /api/rules HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\x0c\r\n\r\nhello", {400}, true},
      {"control byte inside a value", get("/healthz", "X-A: a\x01z\r\n"), {400}, true},
      {"DEL inside a value", get("/healthz", "X-A: a\x7fz\r\n"), {400}, true},
      {"tab and obs-text in a value", get("/healthz", "X-A: a\tb \xc3\xa9\r\n"), {200}},
      {"Content-Length trimmed of tabs",
       "POST /api/rules HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length:\t5\t\r\n\r\nhello" + hidden, {200, 200},
       false, false},
      {"chunk size followed by whitespace", chunkedPost("3 \r\nabc\r\n0\r\n\r\n"), {400}, true},
      {"header line ended by a bare LF", "GET /healthz HTTP/1.1\nHost: 127.0.0.1\r\n\r\n", {400}, true},
      {"bare CR inside the head", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\rX: y\r\n\r\n", {400}, true},
      {"HTTP/1.0 with a chunked body ends the connection",
       "POST /api/rules HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
           hidden,
       {200},
       true},
      {"no 100 Continue to HTTP/1.0",
       "POST /api/rules HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi", {200}, true},
      {"100 Continue to HTTP/1.1",
       "POST /api/rules HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi",
       {100, 200},
       false,
       false},
      {"HTTP/1.1 without Host", "GET /healthz HTTP/1.1\r\n\r\n", {400}, true},
      {"HTTP/1.0 without Host", "GET /healthz HTTP/1.0\r\n\r\n", {200}, true},
      {"empty lines before a request line", "\r\n\r\n" + get("/healthz") + "\r\n" + hidden, {200, 200}},
      {"obsolete line folding", get("/healthz", "X-A: a\r\n b\r\n"), {400}, true},
      {"space before the colon", get("/healthz", "X-A : a\r\n"), {400}, true},
      {"two Content-Lengths that disagree",
       "POST /api/rules HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", {400}, true},
      {"Content-Length with chunked",
       "POST /api/rules HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {400},
       true},
      {"pipelined requests", get("/healthz") + get("/api/version"), {200, 200}},
      // Host rows: our own rebinding policy, not framing.
      {"host after a bracketed address", get("/healthz", "", "[::1].evil.example"), {403}, false, false},
      {"bracketed address with a port", get("/healthz", "", "[::1]:8080"), {200}, false, false},
  };
}

}  // namespace veltrano::server::framing
