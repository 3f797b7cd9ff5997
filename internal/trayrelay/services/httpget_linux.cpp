// The HTTP GET over libcurl. A multi handle lets a cancelled context wake
// the transfer at once (curl_multi_wakeup) instead of at the next progress
// tick.
#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "internal/base/format.h"
#include "internal/trayrelay/services/httpget.h"

namespace tarvosel::trayrelay {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  std::size_t limit = 0;  // maxBody + 1
  std::string body;
  std::string statusLine;  // the last response's, after redirects
  bool full = false;
  bool headersDone = false;  // the blank line after the last status's headers
};

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::size_t room = t->limit - t->body.size();
  if (len > room) {
    t->body.append(data, room);
    t->full = true;
    return 0;  // stops the transfer: enough was read to know it is too long
  }
  t->body.append(data, len);
  return len;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response (first, or after a redirect): its body starts afresh.
    t->statusLine = std::string(line);
    t->body.clear();
    t->headersDone = false;
  } else if (line == "\r\n" || line == "\n") {
    t->headersDone = true;
  }
  return size * n;
}

// "HTTP/1.1 404 Not Found\r\n" -> "Not Found".
std::string reasonOf(std::string_view statusLine) {
  while (!statusLine.empty() && (statusLine.back() == '\r' || statusLine.back() == '\n')) {
    statusLine.remove_suffix(1);
  }
  auto sp = statusLine.find(' ');
  if (sp == std::string_view::npos) return {};
  auto sp2 = statusLine.find(' ', sp + 1);
  if (sp2 == std::string_view::npos) return {};
  return std::string(statusLine.substr(sp2 + 1));
}

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};

void multiCleanup(CURLM* m) { curl_multi_cleanup(m); }

class curlGetter final : public HttpGetter {
 public:
  base::Result<HttpResponse> Get(const base::Context& ctx, const HttpRequest& req) override {
    globalInit();
    // Only absolute http and https URLs make a request.
    std::string_view u = req.url;
    if (!(u.starts_with("http://") || u.starts_with("https://")) ||
        u.find_first_of(" \t\r\n") != std::string_view::npos) {
      return base::Fail(base::Errorf("unsupported URL %q: %w", RedactURL(u), ErrInvalidURL));
    }
    {
      // Malformed URLs are refused before any network access.
      std::unique_ptr<CURLU, Deleter<CURLU, curl_url_cleanup>> parsed(curl_url());
      if (!parsed) return base::Fail(base::Error::New("curl: out of memory"));
      CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, req.url.c_str(), 0);
      if (uc != CURLUE_OK) {
        return base::Fail(base::Errorf("parse %q: %s: %w", RedactURL(u), curl_url_strerror(uc),
                                       ErrInvalidURL));
      }
    }
    std::unique_ptr<CURL, Deleter<CURL, curl_easy_cleanup>> easy(curl_easy_init());
    std::unique_ptr<CURLM, Deleter<CURLM, multiCleanup>> multi(curl_multi_init());
    if (!easy || !multi) return base::Fail(base::Error::New("curl: out of memory"));
    std::unique_ptr<curl_slist, Deleter<curl_slist, curl_slist_free_all>> headers;
    curl_slist* list = nullptr;
    for (const auto& [k, v] : req.headers) {
      list = curl_slist_append(list, (k + ": " + v).c_str());
    }
    headers.reset(list);

    Transfer t;
    t.limit = req.maxBody + 1;
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(req.maxRedirects));
    // Redirects stay on the web; credentials are never sent to another host.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!req.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, req.caFile.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_multi_add_handle(multi.get(), e);

    std::atomic<bool> cancelled{false};
    CURLM* m = multi.get();
    auto reg = ctx.AfterDone([&cancelled, m] {
      cancelled = true;
      curl_multi_wakeup(m);
    });
    // The callback touches the multi handle: one already running must have
    // returned before the handle is freed.
    base::StopOnExit stopReg(reg);

    CURLcode result = CURLE_OK;
    bool finished = false;
    while (!finished) {
      if (cancelled) break;
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, e);
        return base::Fail(base::Errorf("curl: %s", curl_multi_strerror(mc)));
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished || running == 0) break;
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    // A cancel landing now must not wake a multi handle that is going away.
    reg.Stop();
    curl_multi_remove_handle(m, e);
    if (!finished && cancelled) {
      return base::Fail(ctx.Err().value_or(base::ErrCanceled));
    }

    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    bool stoppedByUs = result == CURLE_WRITE_ERROR && t.full;
    if (result != CURLE_OK && !stoppedByUs) {
      std::string text = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(result);
      auto err = base::Error::New(text);
      // A final status that arrived with a failing body is a read error;
      // anything before that (including a redirect that could not be
      // followed) is a failed exchange.
      if (t.headersDone && code > 0 && !(code >= 300 && code < 400)) {
        HttpResponse resp;
        resp.status = static_cast<int>(code);
        resp.statusText = StatusText(resp.status, reasonOf(t.statusLine));
        resp.body = std::move(t.body);
        resp.readError = err;
        return resp;
      }
      return base::Fail(err);
    }
    HttpResponse resp;
    resp.status = static_cast<int>(code);
    resp.statusText = StatusText(resp.status, reasonOf(t.statusLine));
    resp.body = std::move(t.body);
    return resp;
  }
};

}  // namespace

std::unique_ptr<HttpGetter> NewHttpGetter() { return std::make_unique<curlGetter>(); }

}  // namespace tarvosel::trayrelay
