/*
 * Forwards the static logging calls to the process-wide root logger and keeps no logging settings
 * of its own. Calls fetch the logger through root(), which passes no queue; a queue comes in
 * through configThreading() or as the argument of sharedInstance(). Strings, sinks and callbacks
 * taken by value are moved on, so this layer adds no further copy. Two other ways in lead to the
 * same logger: a replaceable function object for database messages, and an adapter that presents
 * the logger as an ILogger sink.
 */
#include "Core/RootLoggerWrapper.h"

#include "Core/IAsyncQueue.h"
#include "Core/ILogger.h"
#include "Core/RootLogger.h"

namespace corlith {
namespace {

// Looks the logger up at each use instead of caching a pointer, so a call made during static
// initialisation does not depend on a global here being set up first.
RootLogger* root() { return RootLogger::sharedInstance(nullptr); }

}  // namespace

namespace overrideable {
// Never destroyed, as the root logger it reaches: threads may still log while the process exits.
DatabaseLoggingFunc& gDatabaseLoggingFunc =
    *new DatabaseLoggingFunc([](const std::string& message, RootLoggerLevel::Level level, int line,
                                const std::string& file, const std::string& function) {
        // The lookup happens when a message arrives, so building the function object does not
        // itself ask for the logger. This signature carries no context, hence the empty last
        // argument.
        RootLogger::sharedInstance(nullptr)->logMessage(message, level, line, file, function, std::string());
    });
}  // namespace overrideable

bool RootLoggerWrapper::shouldLog(Level level) { return root()->shouldLog(level); }

void RootLoggerWrapper::logMessage(std::string message, Level level, int line, std::string file, std::string function,
                                   std::string context) {
    root()->logMessage(std::move(message), level, line, std::move(file), std::move(function), std::move(context));
}

void RootLoggerWrapper::initLogger(std::shared_ptr<ILogger> sink, std::shared_ptr<ILogger> mediaSink,
                                   const std::string& defaultDir, bool secureLogEnabled) {
    root()->initLogger(std::move(sink), std::move(mediaSink), defaultDir, secureLogEnabled);
}

void RootLoggerWrapper::configThreading(std::shared_ptr<IAsyncQueue> queue) {
    root()->configThreading(std::move(queue));
}

void RootLoggerWrapper::registerLogger(std::shared_ptr<ILogger> sink) { root()->registerLogger(std::move(sink)); }
void RootLoggerWrapper::unregisterLogger(const std::shared_ptr<ILogger>& sink) { root()->unregisterLogger(sink); }
void RootLoggerWrapper::prepareExit() { root()->prepareExit(); }
void RootLoggerWrapper::flush() { root()->flush(); }
void RootLoggerWrapper::clear() { root()->clear(); }
void RootLoggerWrapper::blockListString(std::string text) { root()->blockListString(std::move(text)); }

void RootLoggerWrapper::getBlockListItems(std::function<void(const std::vector<std::string>&)> callback) {
    root()->getBlockListItems(std::move(callback));
}

void RootLoggerWrapper::setTraceLevel(bool enabled) { root()->setTraceLevel(enabled); }
bool RootLoggerWrapper::getTraceLevel() { return root()->getTraceLevel(); }
void RootLoggerWrapper::setLogLevel(Level level) { root()->setLogLevel(level); }
RootLoggerWrapper::Level RootLoggerWrapper::getLogLevel() { return root()->getLogLevel(); }
void RootLoggerWrapper::setDefaultDir(const std::string& dir) { root()->setDefaultDir(dir); }
std::string RootLoggerWrapper::getDefaultDir() { return root()->getDefaultDir(); }
std::string RootLoggerWrapper::filterStrings(const std::string& text) { return root()->filterStrings(text); }

void RootLoggerWrapper::filterStrings(std::string& text, const std::vector<std::string>& list) {
    // The masking is a static function and needs no instance; this call only makes sure the logger
    // exists first, and its result is unused.
    root();
    RootLogger::filterStrings(text, list);
}

bool RootLoggerWrapper::checkSecureLogEnabled() { return root()->checkSecureLogEnabled(); }
void RootLoggerWrapper::setCanLogPii(bool canLog) { root()->setCanLogPii(canLog); }

void RootLoggerWrapper::getLoggingInfo(unsigned long count, StatisticsCallback callback) {
    root()->getLoggingInfo(count, std::move(callback));
}

void RootLoggerWrapper::getLoggerInfo(std::function<void(const std::vector<std::string>&)> callback) {
    root()->getLoggerInfo(std::move(callback));
}

std::shared_ptr<ILogger> RootLoggerWrapper::sharedInstance(std::shared_ptr<IAsyncQueue> queue) {
    // Hands the root logger out as a sink; it never owns the logger.
    class Wrapper : public ILogger {
    public:
        explicit Wrapper(RootLogger* logger) : mLogger(logger) {}
        ~Wrapper() override = default;
        void logMessage(const std::string&, const LogComponents& components) override {
            // The text argument is dropped: the record goes on as its components alone, once
            // fillMissingLogComponents() has completed them.
            mLogger->logMessage(mLogger->fillMissingLogComponents(components));
        }
        void clear() override { mLogger->clear(); }
        // Does nothing, so finalizing the adapter does not shut down the logger that the rest of
        // the process shares.
        void finalize() override {}
        void flush() override { mLogger->flush(); }
        void getLoggerInfo(std::string&) override {}

    private:
        RootLogger* mLogger;
    };
    // Built once, even when several threads get here together, because local statics are
    // initialised thread-safely. Only the first call's queue is handed to the root logger; one
    // passed later is ignored here and has to go through configThreading().
    static const std::shared_ptr<ILogger> instance =
        std::make_shared<Wrapper>(RootLogger::sharedInstance(std::move(queue)));
    return instance;
}

}  // namespace corlith
