// The game-traffic handlers in the order the observer calls them for every
// batch: the later ones ask the local-player tracker about the same batch,
// so it goes first; the target-health tracker before the health probe and
// the buff monitor.
#pragma once

#include <memory>
#include <vector>

#include "internal/mabimsg/tap.h"

namespace tarvosel::app {

// players, targets, the health probe when there is one (it may be null),
// then the buff monitor.
std::vector<std::shared_ptr<mabimsg::Handler>> observerHandlers(std::shared_ptr<mabimsg::Handler> players,
                                                                std::shared_ptr<mabimsg::Handler> targets,
                                                                std::shared_ptr<mabimsg::Handler> healthProbe,
                                                                std::shared_ptr<mabimsg::Handler> monitor);

}  // namespace tarvosel::app
