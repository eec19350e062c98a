#include "platform/ThreadLocale.h"

#include <locale.h>

namespace platform {
namespace {

locale_t utf8Locale() {
    // Kept for the whole process: threads may still be using it while it exits.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

ScopedUtf8Locale::ScopedUtf8Locale() {
    if (locale_t locale = utf8Locale()) mPrevious = uselocale(locale);
}

ScopedUtf8Locale::~ScopedUtf8Locale() {
    if (mPrevious) uselocale(static_cast<locale_t>(mPrevious));
}

}  // namespace platform
