// The HTTP GET over WinHTTP, synchronous. The whole exchange runs under a
// context that ends at the time limit or when the caller's ends; its end
// closes the request handle, which makes a blocked WinHTTP call return.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/format.h"
#include "internal/trayrelay/services/httpget.h"
#include "internal/trayrelay/platform/sys.h"

namespace tarvosel::trayrelay {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A user name or password as written in a URL, with its %XX escapes undone
// as libcurl does.
std::wstring unescapeCredential(const wchar_t* s, DWORD n) {
  const std::string text = base::FromWide(s, n);
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  auto wide = ToUTF16(bytes);
  return wide ? std::wstring(WideCStr(*wide)) : std::wstring(s, n);
}

// An error when the server promised a longer body than arrived. Not for a
// compressed body, whose promised length is of the compressed bytes.
std::optional<base::Error> shortBody(HINTERNET request, std::size_t got) {
  DWORD length = 0, size = sizeof length;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &length, &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  wchar_t encoding[64] = {};
  DWORD esize = sizeof encoding - sizeof(wchar_t);
  if (WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_ENCODING, WINHTTP_HEADER_NAME_BY_INDEX,
                          encoding, &esize, WINHTTP_NO_HEADER_INDEX) &&
      esize > 0) {
    return std::nullopt;
  }
  if (got >= length) return std::nullopt;
  return base::Errorf("connection closed after %d of %d bytes of the body", got, length);
}

// Owns the three WinHTTP handles; Close may run from the context's callback
// while a call on the request handle is blocked in another thread.
class Handles {
 public:
  ~Handles() { Close(); }
  void Close() {
    std::lock_guard lk(mu_);
    if (request) WinHttpCloseHandle(request);
    if (connect) WinHttpCloseHandle(connect);
    if (session) WinHttpCloseHandle(session);
    request = connect = session = nullptr;
  }
  HINTERNET session = nullptr;
  HINTERNET connect = nullptr;
  HINTERNET request = nullptr;

 private:
  std::mutex mu_;
};

class winHttpGetter final : public HttpGetter {
 public:
  base::Result<HttpResponse> Get(const base::Context& parent, const HttpRequest& req) override {
    auto wurl = ToUTF16(req.url);
    if (!wurl) return base::Fail(base::Errorf("%v: %w", wurl.error(), ErrInvalidURL));
    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof uc;
    // Every part asked for, the user name and password too: a part whose
    // length is left at zero is not returned.
    uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength =
        uc.dwUserNameLength = uc.dwPasswordLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(WideCStr(*wurl), 0, 0, &uc) ||
        (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS)) {
      return base::Fail(base::Errorf("unsupported URL %q: %w", RedactURL(req.url), ErrInvalidURL));
    }
    std::wstring host(uc.lpszHostName, uc.dwHostNameLength);
    // WinHTTP takes "[::1" for a host name and fails only at the lookup;
    // libcurl refuses such a URL before any network access, and so do we.
    if (host.empty() || (host.front() == L'[') != (host.back() == L']')) {
      return base::Fail(base::Errorf("unsupported URL %q: %w", RedactURL(req.url), ErrInvalidURL));
    }
    std::wstring path(uc.lpszUrlPath, uc.dwUrlPathLength);
    path.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
    // The extra part runs to the end of the URL; its fragment is the
    // client's own and never goes to the server.
    if (auto hash = path.find(L'#'); hash != std::wstring::npos) path.resize(hash);
    if (path.empty()) path = L"/";

    auto [ctx, cancel] = base::Context::WithTimeout(parent, req.timeout);
    Handles h;
    auto reg = ctx.AfterDone([&h] { h.Close(); });
    // Declared after h, so it ends first: a cancel landing as the exchange
    // ends has closed the handles before h is freed.
    base::StopOnExit stopReg(reg);
    auto failed = [&](std::string_view call) -> base::Error {
      if (ctx.Done()) return *ctx.Err();
      return LastSystemError(call);
    };

    h.session = WinHttpOpen(L"tarvosel", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                            WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!h.session) {
      // Older systems lack the automatic proxy type.
      h.session = WinHttpOpen(L"tarvosel", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    }
    if (!h.session) return base::Fail(failed("WinHttpOpen"));
    int ms = static_cast<int>(req.timeout.count());
    WinHttpSetTimeouts(h.session, ms, ms, ms, ms);
    h.connect = WinHttpConnect(h.session, host.c_str(), uc.nPort, 0);
    if (!h.connect) return base::Fail(failed("WinHttpConnect"));
    h.request = WinHttpOpenRequest(h.connect, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                   WINHTTP_DEFAULT_ACCEPT_TYPES,
                                   uc.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    if (!h.request) return base::Fail(failed("WinHttpOpenRequest"));
    DWORD redirects = static_cast<DWORD>(req.maxRedirects);
    WinHttpSetOption(h.request, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects,
                     sizeof redirects);
    DWORD decompress = WINHTTP_DECOMPRESSION_FLAG_ALL;
    WinHttpSetOption(h.request, WINHTTP_OPTION_DECOMPRESSION, &decompress, sizeof decompress);
    // Credentials in the URL go only to the server it names.
    if (uc.lpszUserName && uc.dwUserNameLength > 0) {
      std::wstring user = unescapeCredential(uc.lpszUserName, uc.dwUserNameLength);
      std::wstring pass = uc.lpszPassword ? unescapeCredential(uc.lpszPassword, uc.dwPasswordLength)
                                          : std::wstring();
      WinHttpSetCredentials(h.request, WINHTTP_AUTH_TARGET_SERVER, WINHTTP_AUTH_SCHEME_BASIC,
                            user.c_str(), pass.c_str(), nullptr);
    }
    std::wstring headers;
    for (const auto& [k, v] : req.headers) {
      auto line = ToUTF16(k + ": " + v + "\r\n");
      if (!line) return base::Fail(line.error());
      headers.append(WideCStr(*line));
    }
    if (!WinHttpSendRequest(h.request, headers.c_str(), static_cast<DWORD>(headers.size()),
                            WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
      return base::Fail(failed("WinHttpSendRequest"));
    }
    if (!WinHttpReceiveResponse(h.request, nullptr)) return base::Fail(failed("WinHttpReceiveResponse"));

    HttpResponse resp;
    DWORD code = 0, size = sizeof code;
    if (!WinHttpQueryHeaders(h.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
      return base::Fail(failed("WinHttpQueryHeaders"));
    }
    resp.status = static_cast<int>(code);
    wchar_t reason[256] = {};
    DWORD rsize = sizeof reason - sizeof(wchar_t);
    std::string reasonText;
    if (WinHttpQueryHeaders(h.request, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX,
                            reason, &rsize, WINHTTP_NO_HEADER_INDEX)) {
      reasonText = base::FromWide(reason, rsize / sizeof(wchar_t));
    }
    resp.statusText = StatusText(resp.status, reasonText);
    if (resp.status != 200) return resp;

    std::size_t limit = req.maxBody + 1;
    std::vector<char> buf(8192);
    while (resp.body.size() < limit) {
      DWORD want = static_cast<DWORD>(std::min(buf.size(), limit - resp.body.size()));
      DWORD got = 0;
      if (!WinHttpReadData(h.request, buf.data(), want, &got)) {
        resp.readError = failed("WinHttpReadData");
        break;
      }
      if (got == 0) {
        // WinHTTP ends a body cut short by the server as if it were whole;
        // libcurl reports it, and so do we.
        if (auto err = shortBody(h.request, resp.body.size())) resp.readError = std::move(err);
        break;
      }
      resp.body.append(buf.data(), got);
    }
    // A cancel closes the handles under the read, and WinHTTP may then end
    // the body early as if it were whole: what was read is not the body.
    if (ctx.Done()) return base::Fail(*ctx.Err());
    return resp;
  }
};

}  // namespace

std::unique_ptr<HttpGetter> NewHttpGetter() { return std::make_unique<winHttpGetter>(); }

}  // namespace tarvosel::trayrelay
