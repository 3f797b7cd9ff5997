/*
 * Defines ErrTemporary, which each platform's Accept wraps around failures worth retrying.
 */
#include "internal/base/tcp.h"

namespace tarvosel::base {

const Error ErrTemporary = Error::New("temporary failure");

}  // namespace tarvosel::base
