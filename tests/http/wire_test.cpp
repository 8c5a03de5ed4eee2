/*
 * Checks how request bytes become an HttpRequest, how a chunked body is reassembled, and when a
 * client accepts gzip. The tests share no state. parseHead returns an empty optional on success
 * and otherwise a refusal with an HTTP status, so ASSERT_FALSE means "parsed"; ChunkedDecoder
 * returns a Status from feed and keeps the details for refusal().
 */
#include "http/wire.h"

#include <gtest/gtest.h>

namespace veltrano::server::wire {
namespace {

TEST(HttpWireTest, ParsesHeadsAndRefusesMalformedOnes) {
  HttpRequest req;
  // The head comes without its closing blank line, and a CRLF ahead of the request line is
  // skipped. The target stays as sent, while path and query values are decoded.
  ASSERT_FALSE(parseHead("\r\nGET /api/a%20b/c?x=1+2&y=%2Fz&flag HTTP/1.1\r\nHost: h\r\nX-A:  v  \r\nx-a: w", req));
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/api/a%20b/c?x=1+2&y=%2Fz&flag");
  EXPECT_EQ(req.path, "/api/a b/c");
  EXPECT_EQ(req.queryValue("x"), "1 2");
  EXPECT_EQ(req.queryValue("y"), "/z");
  EXPECT_TRUE(req.hasQuery("flag"));
  EXPECT_EQ(req.headerCount("X-A"), 2u);  // names are case-insensitive
  EXPECT_EQ(req.header("X-A"), "v");

  HttpRequest absolute;
  ASSERT_FALSE(parseHead("GET http://h:8080/healthz?a=b HTTP/1.1\r\nHost: h", absolute));
  EXPECT_EQ(absolute.path, "/healthz");
  EXPECT_EQ(absolute.queryValue("a"), "b");

  struct Case {
    const char* head;
    int status;
  };
  const Case bad[] = {
      {"GET /\r\nHost: h", 400},
      {"GET  / HTTP/1.1", 400},
      {"G(T / HTTP/1.1", 400},
      {"GET / HTTP/2.0", 505},
      {"GET / FTP/1.0", 400},
      {"GET /\x01 HTTP/1.1", 400},
      {"GET relative HTTP/1.1", 400},
      {"GET / HTTP/1.1\r\nNoColon", 400},
      {"GET / HTTP/1.1\r\nBad Name: v", 400},
      {"GET / HTTP/1.1\r\nA: b\r\n folded", 400},
  };
  for (const auto& c : bad) {
    HttpRequest r;
    auto refused = parseHead(c.head, r);
    ASSERT_TRUE(refused.has_value()) << c.head;
    EXPECT_EQ(refused->status, c.status) << c.head;
  }
}

TEST(HttpWireTest, ChunkedBodiesArriveInAnyPieces) {
  const std::string wire = "4\r\nWiki\r\n5;name=v\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nTrailer: x\r\n\r\nNEXT";
  for (std::size_t step : {1u, 3u, 7u, 1000u}) {
    ChunkedDecoder d;
    std::string in, body;
    ChunkedDecoder::Status s = ChunkedDecoder::Status::NeedMore;
    for (std::size_t at = 0; at < wire.size() && s == ChunkedDecoder::Status::NeedMore; at += step) {
      in += wire.substr(at, step);
      // feed takes what it has used off the front of in, so a size line or CRLF cut by a step of 3
      // waits there for the next piece.
      s = d.feed(in, body, 1 << 20);
    }
    ASSERT_EQ(s, ChunkedDecoder::Status::Done) << step;
    EXPECT_EQ(body, "Wikipedia in\r\n\r\nchunks.");
    EXPECT_TRUE(std::string("NEXT").starts_with(in)) << in;  // the next request is left in place
  }
  // An unreadable or oversized number is malformed, 400; only a readable size over the limit gives
  // 413.
  for (const char* badWire : {"zz\r\n", "4\r\nWikiXX", "fffffffffffffffff\r\n"}) {
    ChunkedDecoder d;
    std::string in = badWire, body;
    EXPECT_EQ(d.feed(in, body, 1 << 20), ChunkedDecoder::Status::Refused) << badWire;
    EXPECT_EQ(d.refusal().status, 400);
  }
  ChunkedDecoder over;
  // Hex 10 is 16 bytes against a limit of 8, so the size line alone is refused before data
  // arrives.
  std::string in = "10\r\n", body;
  EXPECT_EQ(over.feed(in, body, 8), ChunkedDecoder::Status::Refused);
  EXPECT_EQ(over.refusal().status, 413);
}

TEST(HttpWireTest, GzipIsAcceptedUnlessRefused) {
  struct Case {
    const char* header;
    bool gzip;
  };
  const Case cases[] = {
      {"gzip", true}, {"deflate, gzip;q=0.5", true}, {"GZIP", true}, {"gzip;q=0", false},
      {"gzip; q=0.000", false}, {"br, deflate", false}, {"identity", false},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.headers.add("Accept-Encoding", c.header);
    EXPECT_EQ(acceptsGzip(req), c.gzip) << c.header;
  }
}

}  // namespace
}  // namespace veltrano::server::wire
