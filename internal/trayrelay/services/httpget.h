// One HTTP GET, the platform's way: libcurl on Linux, WinHTTP on Windows.
// Both follow redirects, take a proxy from the system's usual settings,
// decompress transparently and check HTTPS servers against the system's
// trusted roots.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tarvosel::trayrelay {

// The URL cannot be made into a request (bad syntax, unsupported scheme).
extern const base::Error ErrInvalidURL;

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Limit of the whole exchange: connecting, redirects, reading the body.
  std::chrono::milliseconds timeout{10000};
  int maxRedirects = 10;
  // The body is read up to maxBody + 1 bytes, so that a caller can tell a
  // body of exactly maxBody from a longer one; the rest is not fetched.
  std::size_t maxBody = 0;
  // Tests only: trust this PEM file instead of the system's roots.
  std::string caFile;
};

struct HttpResponse {
  int status = 0;
  std::string statusText;  // "404 Not Found"
  std::string body;
  // The status arrived but reading the body failed.
  std::optional<base::Error> readError;
};

class HttpGetter {
 public:
  virtual ~HttpGetter() = default;
  // An error means no status arrived (connection, TLS, time limit, redirect
  // limit, cancellation through ctx); a bad URL is an error that Is
  // ErrInvalidURL.
  virtual base::Result<HttpResponse> Get(const base::Context& ctx, const HttpRequest& req) = 0;
};

std::unique_ptr<HttpGetter> NewHttpGetter();

// url with any user name and password replaced by "xxxxx", fit for logs and
// messages.
std::string RedactURL(std::string_view url);

// "404 Not Found" for 404 when the server sent no reason of its own.
std::string StatusText(int code, std::string_view reason);

}  // namespace tarvosel::trayrelay
