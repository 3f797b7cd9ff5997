/*
 * Checks the handler order with four distinct do-nothing handlers compared by pointer, so any swap
 * or drop fails.
 */
#include "cmd/tarvosel/observer_handlers.h"

#include <gtest/gtest.h>

namespace tarvosel::app {
namespace {

// Both Handler callbacks have empty bodies; only each object's pointer identity matters here.
struct nullHandler final : mabimsg::Handler {
  void OnConnClosed(const mabimsg::ConnInfo&) override {}
  void OnPackets(const mabimsg::ConnInfo&, base::WallTime, const std::vector<mabimsg::PacketNode>&) override {}
};

TEST(ObserverHandlers, LocalPlayerFirstThenTargetsProbeAndMonitor) {
  auto players = std::make_shared<nullHandler>(), targets = std::make_shared<nullHandler>(),
       probe = std::make_shared<nullHandler>(), monitor = std::make_shared<nullHandler>();
  using list = std::vector<std::shared_ptr<mabimsg::Handler>>;
  EXPECT_EQ(observerHandlers(players, targets, probe, monitor), (list{players, targets, probe, monitor}));
  // A null probe is dropped, leaving three entries rather than a null in third place.
  EXPECT_EQ(observerHandlers(players, targets, nullptr, monitor), (list{players, targets, monitor}));
}

}  // namespace
}  // namespace tarvosel::app
