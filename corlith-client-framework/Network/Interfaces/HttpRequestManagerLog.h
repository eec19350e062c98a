#pragma once

// The request manager's log lines carry its log context: the sources of the manager and of
// the classes it is made of include this, and each has a getLogContext() in scope.

#include <exception>

#include "Core/LogMacros.h"

#define HRM_LOG(level, expr) CORLITH_LOG_CTX(::corlith::RootLoggerLevel::level, getLogContext(), expr)
#define HRM_LOG_DEBUG(expr) HRM_LOG(Debug, expr)
#define HRM_LOG_INFO(expr) HRM_LOG(Info, expr)
#define HRM_LOG_WARN(expr) HRM_LOG(Warn, expr)
#define HRM_LOG_ERROR(expr) HRM_LOG(Error, expr)

// Runs a neighbour's call (the proxy manager, the telemetry, the DNS cache); what it throws is
// logged and goes no further: a neighbour never changes a request's outcome.
#define HRM_BEST_EFFORT(label, call)                        \
    do {                                                    \
        try {                                               \
            call;                                           \
        } catch (const std::exception& e) {                 \
            HRM_LOG_WARN(label << " failed: " << e.what()); \
        } catch (...) {                                     \
            HRM_LOG_WARN(label << " failed");               \
        }                                                   \
    } while (0)
