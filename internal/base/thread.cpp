/*
 * Holds the test-only refusal counters behind one mutex; StartThread consumes them through
 * takeTestRefusal, which first lets the spared starts through and then fails as many starts as
 * refusals says.
 */
#include "internal/base/thread.h"

#include <mutex>

#include "internal/base/format.h"

namespace tarvosel::base {

namespace {
std::mutex testMu;
int spared = 0, refusals = 0;
}  // namespace

namespace detail {

bool takeTestRefusal() {
  std::lock_guard lk(testMu);
  // Example: after RefuseThreadStartsForTest(2, 1), the first start succeeds, the next two are
  // refused, and every later one succeeds.
  if (spared > 0) {
    --spared;
    return false;
  }
  if (refusals == 0) return false;
  --refusals;
  return true;
}

Error threadStartError(const std::system_error& e) { return Errorf("start thread: %s", e.what()); }

}  // namespace detail

void RefuseThreadStartsForTest(int n, int after) {
  std::lock_guard lk(testMu);
  refusals = n;
  spared = n > 0 ? after : 0;
}

}  // namespace tarvosel::base
