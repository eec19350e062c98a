/*
 * Fills the caller's error record and supplies the text for each error code. setError() takes its
 * message from nacre_error_message(), so recording a crypto failure also empties the thread's
 * OpenSSL error queue.
 */
#include "Jose/NacreInternal.h"

#include <openssl/err.h>

namespace nacre_internal {

void setError(nacre_error* error, nacre_error_code code, const char* function, const char* file, unsigned long line) {
    // Without a record the message is never asked for, so the OpenSSL queue stays as it was.
    if (error == nullptr) return;
    error->code = code;
    error->message = nacre_error_message(code);
    error->function = function;
    error->file = file;
    error->line = line;
}

}  // namespace nacre_internal

const char* nacre_error_message(nacre_error_code code) {
    switch (code) {
        case NACRE_ERROR_NONE: return "no error";
        case NACRE_ERROR_INVALID_ARGUMENT: return "invalid argument";
        case NACRE_ERROR_INVALID_STATE: return "invalid state";
        case NACRE_ERROR_NO_MEMORY: return "out of memory";
        case NACRE_ERROR_CRYPTO: {
            unsigned long last = 0;
            // ERR_get_error() removes the oldest entry first, so `last` ends as the newest.
            for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) last = e;
            if (last == 0) return "crypto error";
            // OpenSSL's own static buffer is shared by every thread; each thread gets its own.
            thread_local char text[256];
            ERR_error_string_n(last, text, sizeof(text));
            return text;
        }
    }
    return "unknown error";
}
