#pragma once

// Random identifiers in the 16-byte UUID layout (RFC 4122 version 4): never time-based, so
// no identifier carries the host's network address. Callable from any thread; throws nothing.
// Errors: nothing here fails.
namespace platform {

// Fills the 16 bytes with a new random version-4 UUID.
void generateRandomUuid(unsigned char (&bytes)[16]);

}  // namespace platform
