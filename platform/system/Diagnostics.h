#pragma once

#include <functional>
#include <sstream>
#include <string>

// What platform code has to say where no caller is waiting for an answer (a main-queue task
// that threw, an image that would not load, a style sheet the toolkit refused): reported
// with a severity to a handler the application installs at start-up, which hands it to its
// logger. platform/ depends on nothing above it, so it cannot log itself. Without a handler
// the reports are dropped. Callable from any thread; the handler is called on the reporting
// thread, and must not report again from inside.
// Errors: nothing here fails; a handler that throws is ignored.
namespace platform {

enum class DiagnosticSeverity {
    Debug,
    Info,
    Warning,
    Error,
};

using DiagnosticsHandler = std::function<void(DiagnosticSeverity severity, const std::string& text)>;

// Installs the handler, replacing the one before; an empty one drops reports again.
void setDiagnosticsHandler(DiagnosticsHandler handler);

void reportDiagnostic(DiagnosticSeverity severity, const std::string& text);

// Composes a report with <<, sent when the statement ends:
//   platform::Diagnostic(platform::DiagnosticSeverity::Warning) << "No image named " << name;
class Diagnostic {
public:
    explicit Diagnostic(DiagnosticSeverity severity) : mSeverity(severity) {}
    ~Diagnostic() {
        try {
            reportDiagnostic(mSeverity, mText.str());
        } catch (...) {
        }
    }
    Diagnostic(const Diagnostic&) = delete;
    Diagnostic& operator=(const Diagnostic&) = delete;

    template <typename T>
    Diagnostic& operator<<(const T& value) {
        mText << value;
        return *this;
    }

private:
    DiagnosticSeverity mSeverity;
    std::ostringstream mText;
};

}  // namespace platform
