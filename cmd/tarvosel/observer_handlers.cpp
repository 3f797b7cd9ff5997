/*
 * Builds the observer's handler list in calling order. A null health probe is left out, while the
 * other three are put in as given.
 */
#include "cmd/tarvosel/observer_handlers.h"

namespace tarvosel::app {

std::vector<std::shared_ptr<mabimsg::Handler>> observerHandlers(std::shared_ptr<mabimsg::Handler> players,
                                                                std::shared_ptr<mabimsg::Handler> targets,
                                                                std::shared_ptr<mabimsg::Handler> healthProbe,
                                                                std::shared_ptr<mabimsg::Handler> monitor) {
  // Players and targets always take the first two places, since later handlers ask the
  // local-player tracker about the same batch.
  std::vector<std::shared_ptr<mabimsg::Handler>> handlers{std::move(players), std::move(targets)};
  if (healthProbe) handlers.push_back(std::move(healthProbe));
  handlers.push_back(std::move(monitor));
  return handlers;
}

}  // namespace tarvosel::app
