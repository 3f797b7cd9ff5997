/*
 * On Windows the alert output stays default, with no opener and no finish step.
 */
#include "cmd/tarvosel/alert_output.h"

namespace tarvosel::app {

alertOutput platformAlertOutput() { return {}; }

}  // namespace tarvosel::app
