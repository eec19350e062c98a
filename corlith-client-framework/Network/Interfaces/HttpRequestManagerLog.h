#pragma once

// The request manager's log lines carry its log context: the sources of the manager and of
// the classes it is made of include this, and each has a getLogContext() in scope.

#include "Core/LogMacros.h"

#define HRM_LOG(level, expr) CORLITH_LOG_CTX(::corlith::RootLoggerLevel::level, getLogContext(), expr)
#define HRM_LOG_DEBUG(expr) HRM_LOG(Debug, expr)
#define HRM_LOG_INFO(expr) HRM_LOG(Info, expr)
#define HRM_LOG_WARN(expr) HRM_LOG(Warn, expr)
#define HRM_LOG_ERROR(expr) HRM_LOG(Error, expr)
