/*
 * Fills the caller's sixteen bytes with a random UUID through libuuid.
 */
#include "platform/Uuid.h"

#include <uuid/uuid.h>

namespace platform {

void generateRandomUuid(unsigned char (&bytes)[16]) { uuid_generate_random(bytes); }

}  // namespace platform
