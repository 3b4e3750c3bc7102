/*
 * Runs sodium_init through a function-local static, so concurrent first callers wait for one
 * initialisation.
 */
#include "crypto/secret.h"

#include "app/errors.h"

namespace lumafern::crypto {

void init_sodium() {
  static const int status = sodium_init();
  // sodium_init returns 1 when the library was already initialised, so only negative values are
  // failures.
  if (status < 0) throw InternalError("libsodium could not be initialised");
}

}  // namespace lumafern::crypto
