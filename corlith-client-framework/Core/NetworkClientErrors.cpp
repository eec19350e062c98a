#include "Core/NetworkClientErrors.h"

namespace network {

bool isClientError(int code) {
    switch (code) {
        case 1:
        case 9:
        case 13:
        case 50:
        case 51:
        case 54:
        case 57:
        case 60:
        case 65:
        case 65534:
            return true;
        default:
            return false;
    }
}

}  // namespace network
