#include "internal/trayrelay/services/httpget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/trayrelay/services/testserver_test.h"

namespace tarvosel::trayrelay {
namespace {

// A cancel that lands as an exchange ends must find the exchange's handles
// still there or not run at all; under AddressSanitizer or ThreadSanitizer a
// callback left running against freed handles shows. Each round cancels at a
// slightly different moment around the end of the exchange.
TEST(HttpGet, CancelAsTheExchangeEnds) {
  TestServer srv([](const std::string&) -> std::optional<std::string> { return HttpResponse200("ok"); });
  auto getter = NewHttpGetter();
  HttpRequest req;
  req.url = srv.URL("/x");
  req.maxBody = 16;
  int completed = 0;
  for (int i = 0; i < 500; ++i) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    std::thread canceller([&, c = cancel] {
      while (srv.Requests().size() < static_cast<std::size_t>(i + 1)) std::this_thread::yield();
      for (int spin = 0; spin < (i % 30) * 200; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
      c();
    });
    auto r = getter->Get(ctx, req);
    canceller.join();
    if (r) {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "ok");
      ++completed;
    } else {
      EXPECT_EQ(r.error().Message(), "context canceled");
    }
  }
  RecordProperty("completed", completed);
}

// User name and password in the URL go to the server as Basic
// authorization, and the fragment stays with the client, on every platform.
TEST(HttpGet, CredentialsAreSentAndTheFragmentIsNot) {
  TestServer srv([](const std::string&) -> std::optional<std::string> { return HttpResponse200("ok"); });
  auto getter = NewHttpGetter();
  HttpRequest req;
  req.url = "http://alice:hunter2@127.0.0.1:" + std::to_string(srv.Port()) + "/doc.json?v=1#part";
  req.maxBody = 16;
  auto r = getter->Get(base::Context::Background(), req);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(srv.Requests().size(), 1u);
  const std::string head = srv.Requests()[0];
  EXPECT_TRUE(head.starts_with("GET /doc.json?v=1 HTTP/1.1\r\n")) << head;
  // base64("alice:hunter2")
  EXPECT_NE(head.find("\r\nAuthorization: Basic YWxpY2U6aHVudGVyMg==\r\n"), std::string::npos) << head;
}

}  // namespace
}  // namespace tarvosel::trayrelay
