// Speaks HTTP over a plain socket, for answers a client library would hide.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace veltrano::server {

// Sends `request` as is and reads until the server closes the connection.
inline std::string rawExchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return "connect failed";
  }
  [[maybe_unused]] auto n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t got = ::recv(fd, buf, sizeof(buf), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

// Sends each request on one connection only after the answer to the one
// before has arrived (the transport does not take pipelined requests), and
// returns every answer in order. An answer is its headers plus as many bytes
// as its Content-Length says; the connection may close after any of them.
inline std::vector<std::string> rawConversation(int port, const std::vector<std::string>& requests) {
  std::vector<std::string> answers;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return answers;
  }
  std::string pending;
  char buf[4096];
  for (const auto& request : requests) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) break;
    while (true) {
      auto end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        auto cl = pending.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) length = std::stoul(pending.substr(cl + 16));
        if (pending.size() >= end + 4 + length) {
          answers.push_back(pending.substr(0, end + 4 + length));
          pending.erase(0, end + 4 + length);
          break;
        }
      }
      ssize_t got = ::recv(fd, buf, sizeof(buf), 0);
      if (got <= 0) {
        ::close(fd);
        return answers;
      }
      pending.append(buf, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return answers;
}

inline std::size_t countOf(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace veltrano::server
