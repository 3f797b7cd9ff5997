#include "internal/trayrelay/services/httpget.h"

#include "internal/base/format.h"

namespace tarvosel::trayrelay {

const base::Error ErrInvalidURL = base::Error::New("invalid URL");

std::string RedactURL(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  auto authStart = scheme + 3;
  auto authEnd = url.find_first_of("/?#", authStart);
  if (authEnd == std::string_view::npos) authEnd = url.size();
  auto at = url.substr(authStart, authEnd - authStart).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authStart)) + "xxxxx" +
         std::string(url.substr(authStart + at));
}

std::string StatusText(int code, std::string_view reason) {
  if (reason.empty()) {
    switch (code) {
      case 200: reason = "OK"; break;
      case 204: reason = "No Content"; break;
      case 206: reason = "Partial Content"; break;
      case 301: reason = "Moved Permanently"; break;
      case 302: reason = "Found"; break;
      case 304: reason = "Not Modified"; break;
      case 400: reason = "Bad Request"; break;
      case 401: reason = "Unauthorized"; break;
      case 403: reason = "Forbidden"; break;
      case 404: reason = "Not Found"; break;
      case 500: reason = "Internal Server Error"; break;
      case 502: reason = "Bad Gateway"; break;
      case 503: reason = "Service Unavailable"; break;
      default: break;
    }
  }
  if (reason.empty()) return base::Sprintf("%d", code);
  return base::Sprintf("%d %s", code, reason);
}

}  // namespace tarvosel::trayrelay
