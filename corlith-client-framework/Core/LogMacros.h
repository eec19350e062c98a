/*
 * Turns a stream expression at a log site into one call of RootLoggerWrapper::logMessage, passing
 * along the level, a context string and the position of the site. The per-level macros supply a
 * level, CORLITH_LOG supplies an empty context, and CORLITH_LOG_CTX does the work. Because these
 * are macros, the line, file and function recorded are those of the code that logs.
 */
#pragma once

// The log-site pattern: the level is tested first, so a filtered message is never composed.
//   CORLITH_LOG_INFO("Downloaded " << bytes << " bytes");
//   CORLITH_LOG_CTX(corlith::RootLoggerLevel::Debug, mLogContext, "state " << state);

#include <sstream>
#include <string>

#include "Core/RootLoggerWrapper.h"

// `expr` is pasted behind a `<<` and runs only when the level passes, so it must hold no side
// effect the program needs. The do/while (0) makes the expansion a single statement that fits an
// unbraced if/else.
#define CORLITH_LOG_CTX(level, context, expr)                                                                      \
    do {                                                                                                           \
        if (::corlith::RootLoggerWrapper::shouldLog(level)) {                                                      \
            std::ostringstream corlithLogStream_;                                                                  \
            corlithLogStream_ << expr;                                                                             \
            ::corlith::RootLoggerWrapper::logMessage(corlithLogStream_.str(), level, __LINE__, __FILE__, __func__, \
                                                     context);                                                     \
        }                                                                                                          \
    } while (0)

#define CORLITH_LOG(level, expr) CORLITH_LOG_CTX(level, std::string(), expr)

#define CORLITH_LOG_TRACE(expr) CORLITH_LOG(::corlith::RootLoggerLevel::Trace, expr)
#define CORLITH_LOG_DEBUG(expr) CORLITH_LOG(::corlith::RootLoggerLevel::Debug, expr)
#define CORLITH_LOG_INFO(expr) CORLITH_LOG(::corlith::RootLoggerLevel::Info, expr)
#define CORLITH_LOG_WARN(expr) CORLITH_LOG(::corlith::RootLoggerLevel::Warn, expr)
#define CORLITH_LOG_ERROR(expr) CORLITH_LOG(::corlith::RootLoggerLevel::Error, expr)
#define CORLITH_LOG_PRIVATE(expr) CORLITH_LOG(::corlith::RootLoggerLevel::Private, expr)
