#include "platform/system/Diagnostics.h"

#include <memory>
#include <mutex>

namespace platform {
namespace {

std::mutex& handlerMutex() {
    static std::mutex mutex;
    return mutex;
}

// Shared so that a report in progress keeps the handler it started with alive while
// another thread replaces it.
std::shared_ptr<const DiagnosticsHandler>& currentHandler() {
    static std::shared_ptr<const DiagnosticsHandler> handler;
    return handler;
}

}  // namespace

void setDiagnosticsHandler(DiagnosticsHandler handler) {
    auto installed = handler ? std::make_shared<const DiagnosticsHandler>(std::move(handler)) : nullptr;
    std::lock_guard<std::mutex> lock(handlerMutex());
    currentHandler() = std::move(installed);
}

void reportDiagnostic(DiagnosticSeverity severity, const std::string& text) {
    std::shared_ptr<const DiagnosticsHandler> handler;
    {
        std::lock_guard<std::mutex> lock(handlerMutex());
        handler = currentHandler();
    }
    if (!handler) return;
    try {
        (*handler)(severity, text);
    } catch (...) {
        // A report must never take its reporter down.
    }
}

}  // namespace platform
