#pragma once

#include "Encryption/IEncryptionKeyStorageUtils.h"

namespace encryption {

// The platform-independent level of the storage; it adds nothing yet.
class EncryptionKeyStorageUtils : public IEncryptionKeyStorageUtils {};

}  // namespace encryption
