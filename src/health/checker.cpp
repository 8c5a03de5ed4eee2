#include "health/checker.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "core/text.h"

namespace veltrano::health {

namespace {

using SteadyClock = std::chrono::steady_clock;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const noexcept { curl_multi_cleanup(m); }
};

// What the header callback learns about the answer being received.
struct Answer {
  int current = 0;        // status of the answer whose headers are arriving
  bool location = false;  // that answer names where to go next
  int final = 0;          // status of the answer the client stops at; 0 = none yet
};

int statusOf(std::string_view statusLine) {
  auto space = statusLine.find(' ');
  if (space == std::string_view::npos || statusLine.size() < space + 4) return 0;
  int code = 0;
  for (char c : statusLine.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

// Stops the transfer at the end of the final answer's headers: a live
// stream's body is never read.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    a->current = statusOf(line);
    a->location = false;
    return size * n;
  }
  if (line.size() > 9 && core::equalFoldAscii(line.substr(0, 9), "location:")) {
    a->location = !core::trimAscii(line.substr(9)).empty();
    return size * n;
  }
  if (line != "\r\n" && line != "\n") return size * n;
  // Interim answers and redirects the client follows are not the end.
  if (a->current >= 100 && a->current < 200) return size * n;
  if (a->current >= 300 && a->current < 400 && a->location) return size * n;
  a->final = a->current;
  return 0;  // ends the transfer here
}

std::size_t discardBody(char*, std::size_t, std::size_t, void*) { return 0; }

// One request; the status of the final answer, or 0 when there was none
// before `ctx` ended or the transfer failed.
int request(const core::Context& ctx, std::string_view url, bool head) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return 0;
  CURL* c = easy.get();
  const std::string address(url);
  Answer answer;
  curl_easy_setopt(c, CURLOPT_URL, address.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_USERAGENT, "veltrano-server");
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discardBody);
  if (head) {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  if (auto deadline = ctx.deadline()) {
    // Rounded up: the context's deadline, not curl's timer, ends the wait.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
    if (left.count() <= 0) return 0;
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }
  if (curl_multi_add_handle(multi.get(), c) != CURLM_OK) return 0;
  // The wait below wakes at once when the context ends (shutdown, the
  // group's deadline), not at curl's next timer.
  CURLM* m = multi.get();
  {
    core::CancelRegistration wake = ctx.onCancel([m] { curl_multi_wakeup(m); });
    int running = 1;
    while (running > 0 && !ctx.done()) {
      if (curl_multi_perform(m, &running) != CURLM_OK) break;
      if (running == 0) break;
      if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
    }
  }
  curl_multi_remove_handle(m, c);
  return answer.final;
}

}  // namespace

bool Checker::Check(const core::Context& ctx, std::string_view url) const {
  globalInit();
  const core::Context bounded = ctx.withTimeout(Timeout);
  // Ended on the way out: a context with a deadline that is merely dropped
  // stays in the deadline timer until its time passes, and a round makes
  // thousands.
  struct End {
    const core::Context& c;
    ~End() { c.cancel(); }
  } end{bounded};
  auto healthy = [](int status) { return status >= 200 && status < 400; };
  if (bounded.done()) return false;
  if (healthy(request(bounded, url, /*head=*/true))) return true;
  // Many stream servers refuse HEAD (405) or answer it wrongly; a GET under
  // the same deadline decides.
  if (bounded.done()) return false;
  return healthy(request(bounded, url, /*head=*/false));
}

}  // namespace veltrano::health
