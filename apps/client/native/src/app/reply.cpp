/*
 * Turns a bytes reply into Base64 text; other replies give "".
 */
#include "app/reply.h"

#include "crypto/base64.h"

namespace lumafern {

std::string Reply::base64() const {
  return crypto::to_base64(raw());
}

}  // namespace lumafern
